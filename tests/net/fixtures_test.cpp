// The loopback fixtures themselves, checked with independent peers (cpp-httplib's client, a raw
// socket), so the transport suites can rely on what the routes promise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <ostrel/testserver/certificates.h>
#include <ostrel/testserver/fixture_server.h>
#include "fixtures/case_name.h"
#include "fixtures/tinyproxy_runner.h"

namespace ostrel::fixtures {
namespace {

using namespace std::chrono_literals;

httplib::Client clientFor(const FixtureServer& server) {
  httplib::Client client("127.0.0.1", server.port());
  // A route that never answers then fails the request after 10 s instead of hanging the suite.
  client.set_read_timeout(10s);
  return client;
}

// A client that trusts the fixtures' CA (SSLClient cannot be moved).
std::unique_ptr<httplib::SSLClient> tlsClientFor(const FixtureServer& server) {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", server.port());
  client->set_ca_cert_path(TestCertificates::get().ca.certificateFile.c_str());
  // Verification has to be on for the TLS cases: they tell a good certificate from a bad one by
  // whether this client accepts it.
  client->enable_server_certificate_verification(true);
  client->set_read_timeout(10s);
  return client;
}

struct BodyCase {
  std::string path;
  std::size_t size;
  const char* contentLength;  // expected header value; "" when there must be none
  bool chunked;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the path for a failing
// case.
void PrintTo(const BodyCase& c, std::ostream* out) {
  *out << c.path;
}

class FixtureBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(FixtureBodyTest, SendsThePatternFramedAsTheRouteSays) {
  FixtureServer server;
  const BodyCase& c = GetParam();
  httplib::Client client = clientFor(server);
  auto res = client.Get(c.path);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // get_header_value gives an empty string for a header that did not come, so the same comparison
  // covers the routes that must send no Content-Length.
  EXPECT_EQ(res->get_header_value("Content-Length"), c.contentLength);
  EXPECT_EQ(res->get_header_value("Transfer-Encoding") == "chunked", c.chunked);
  EXPECT_EQ(res->body, FixtureServer::expectedBody(c.size));
}

// The sizes include an empty body, which must still announce a length of 0, and pieces that do not
// divide the body evenly: 1000 bytes by 7 leaves 6 over, and 9 by 2 leaves 1.
INSTANTIATE_TEST_SUITE_P(Routes, FixtureBodyTest,
                         ::testing::Values(BodyCase{"/body/1000", 1000, "1000", false},
                                           BodyCase{"/body/0", 0, "0", false},
                                           BodyCase{"/bytes/300000", 300000, "300000", false},
                                           BodyCase{"/nolength/1000?piece=7", 1000, "", false},
                                           BodyCase{"/chunked/1000", 1000, "", true},
                                           BodyCase{"/slow/9?interval_ms=1&piece=2", 9, "9",
                                                    false}),
                         [](const ::testing::TestParamInfo<BodyCase>& each) {
                           // GoogleTest needs names that are unique and free of characters such as
                           // '/' and '?', so the path cannot serve as the name unchanged.
                           return caseName(each.index, each.param.path);
                         });

TEST(FixtureServerTest, ExpectedBodyIsNotPeriodicAtPowersOfTwo) {
  std::string body = FixtureServer::expectedBody(1 << 20);
  // A pattern that repeated at a buffer size would hide a block that was lost, doubled or swapped.
  // The shifts run 1, 2, 4 and so on to 262144, and the 64 bytes compared there still lie well
  // inside the 1048576-byte body.
  for (std::size_t period = 1; period <= (1 << 18); period <<= 1) {
    EXPECT_NE(body.substr(0, 64), body.substr(period, 64)) << period;
  }
  EXPECT_EQ(FixtureServer::expectedByte(777777), body[777777]);
}

TEST(FixtureServerTest, StatusRedirectsAndLoops) {
  FixtureServer server;
  httplib::Client client = clientFor(server);
  auto status = client.Get("/status/404");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 404);
  EXPECT_EQ(status->body, "status 404");

  // Following is turned on only now, so the 404 above was fetched by a client that takes answers
  // as they come.
  client.set_follow_location(true);
  auto followed = client.Get("/redirect/3?to=/body/5");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, FixtureServer::expectedBody(5));
  std::vector<std::string> paths;
  for (const RecordedRequest& request : server.requests()) {
    paths.push_back(request.path);
  }
  // The log keeps every hop in order, and path leaves out the query: /redirect/3?to=/body/5 is
  // recorded as /redirect/3.
  EXPECT_EQ(paths, (std::vector<std::string>{"/status/404", "/redirect/3", "/redirect/2",
                                             "/redirect/1", "/body/5"}));

  // The client's own limit on redirects ends this request, since the route never leads anywhere
  // else.
  auto loop = client.Get("/redirect-loop");
  EXPECT_EQ(loop.error(), httplib::Error::ExceedRedirectCount);
}

TEST(FixtureServerTest, GzipRouteSendsTheCompressedPattern) {
  FixtureServer server;
  httplib::Client client = clientFor(server);
  auto res = client.Get("/gzip/5000");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  // Content-Length counts the compressed bytes on the wire, while the body compared below has
  // already been decompressed by the client.
  EXPECT_LT(std::stoul(res->get_header_value("Content-Length")), 5000u);
  EXPECT_EQ(res->body, FixtureServer::expectedBody(5000));
}

TEST(FixtureServerTest, EchoAndTheLogShowWhatWasSent) {
  FixtureServer server;
  httplib::Client client = clientFor(server);
  auto res = client.Post("/echo?q=1", {{"X-Probe", "a b"}}, "hello", "text/plain");
  ASSERT_TRUE(res);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(res->body.rfind("POST /echo?q=1\n", 0), 0u) << res->body;
  EXPECT_NE(res->body.find("\nX-Probe: a b\n"), std::string::npos);
  // cpp-httplib's server adds REMOTE_ADDR to the request headers itself; the echo must show only
  // what the client sent.
  EXPECT_EQ(res->body.find("REMOTE_ADDR"), std::string::npos);
  EXPECT_EQ(res->body.substr(res->body.size() - 7), "\n\nhello");

  ASSERT_TRUE(server.waitForRequests(1, 5s));
  RecordedRequest request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/echo?q=1");
  EXPECT_EQ(request.path, "/echo");
  // The field was sent as X-Probe, so this lookup also shows that the log ignores the case of
  // names.
  EXPECT_EQ(request.header("x-probe"), "a b");
  EXPECT_EQ(request.body, "hello");
  EXPECT_FALSE(request.tls);
}

TEST(FixtureServerTest, StallHoldsUntilReleased) {
  FixtureServer server;
  // The request blocks until the stall is released, so it needs a thread of its own while this one
  // does the releasing.
  auto pending = std::async(std::launch::async, [&] {
    httplib::Client client = clientFor(server);
    return client.Get("/stall/100?after=10");
  });
  // Releasing before the request has arrived would prove nothing, hence the wait for the log
  // first. The 100 ms timeout that follows shows that the answer really is held.
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  server.releaseStalls();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, FixtureServer::expectedBody(100));
}

// The route is holding once the first bytes of its answer are in: only then does the destructor
// have a held answer to end.
TEST(FixtureServerTest, DestructorEndsAHeldAnswer) {
  auto server = std::make_unique<FixtureServer>();
  std::promise<void> held;
  // The capture's initializer runs here, on this thread, so the port is read before the server is
  // moved away below.
  auto pending = std::async(std::launch::async, [client = clientFor(*server), &held]() mutable {
    bool first = true;
    return client.Get("/stall/100?after=10", [&](const char*, std::size_t) {
      // The receiver may be called for several pieces, and a second set_value on the same promise
      // would throw; exchange lets only the first call through.
      if (std::exchange(first, false))
        held.set_value();
      return true;
    });
  });
  ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready);
  // A destructor that leaves the answer held blocks for ever: it runs on a thread of its own, so
  // that the test fails at its deadline instead.
  auto destroyed = std::make_shared<std::promise<void>>();
  // The thread is detached and may outlive a failed test, so it owns the server and shares the
  // promise instead of referring to locals.
  std::thread([server = std::move(server), destroyed]() mutable {
    server.reset();
    destroyed->set_value();
  }).detach();
  ASSERT_EQ(destroyed->get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  // The answer was cut off after its first bytes, so the client must report an error and not a
  // short body as success.
  EXPECT_FALSE(pending.get());
}

// A connected socket to 127.0.0.1:port that gives up reading after 10 s; -1 on failure.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval deadline{10, 0};
  // After the deadline recv returns -1 with an errno, which callers can tell from the 0 of an
  // orderly close. The caller owns the returned descriptor and has to close it.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(FixtureServerTest, DestructorDoesNotWaitForIdleKeptAliveConnections) {
  // The idle time of 60 s is far above the 5 s allowed below, so a destructor that sat out the
  // keep-alive timeout would fail the test.
  auto server =
      std::make_unique<FixtureServer>(FixtureServer::Options{.keepAliveTimeoutSeconds = 60});
  int fd = connectTo(server->port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /body/1 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Once the whole answer is in, the server's thread waits for the connection's next request.
  std::string received;
  char buffer[4096];
  ssize_t n = 0;
  auto answered = [&] {
    std::size_t head = received.find("\r\n\r\n");
    // The blank line that ends the head is 4 bytes long, so with a head found at 120 the answer is
    // complete at 125 bytes.
    return head != std::string::npos && received.size() >= head + 4 + 1;  // the 1-byte body
  };
  while (!answered()) {
    // One recv may bring only part of the answer, so the loop goes on; an early close (0) or a
    // timeout (-1) fails the test instead of looping for ever.
    ASSERT_GT(n = recv(fd, buffer, sizeof(buffer), 0), 0);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  // The socket stays open until the server is gone; closing it earlier could itself wake the
  // waiting thread and hide a destructor that waits.
  stopped.wait();
  close(fd);
}

// Reads a raw HTTP answer until the connection ends; returns the errno that ended it (0: EOF).
int readUntilEnd(int port, const std::string& request, std::string& received) {
  int fd = connectTo(port);
  if (fd < 0 || send(fd, request.data(), request.size(), 0) < 0) {
    return fd < 0 ? errno : (close(fd), errno);
  }
  char buffer[4096];
  ssize_t n = 0;
  // Bytes that came before an error are kept in received, so a caller can check both how the
  // connection ended and how much arrived.
  while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  int error = n < 0 ? errno : 0;
  close(fd);
  return error;
}

TEST(FixtureServerTest, ResetRouteAbortsTheConnectionMidBody) {
  FixtureServer server;
  std::string received;
  int error = readUntilEnd(server.port(),
                           "GET /reset/100000?after=1000 HTTP/1.1\r\nHost: x\r\n\r\n", received);
  // An orderly close would give 0 here. Only a reset connection gives ECONNRESET, which is what
  // sets this route apart from a plain short body.
  EXPECT_EQ(error, ECONNRESET);
  EXPECT_NE(received.find("Content-Length: 100000\r\n"), std::string::npos);
  // received holds the head as well as the body, so staying under 100000 bytes in total means the
  // body was certainly cut.
  EXPECT_LT(received.size(), 100000u);
}

TEST(FixtureServerTest, RedirectKeepsTheTargetAndStatusEncoded) {
  FixtureServer server;
  std::string received;
  // Connection: close makes the server end the connection after its answer; on a kept-alive one
  // the read would run until a timeout and not return 0.
  EXPECT_EQ(readUntilEnd(server.port(),
                         "GET /redirect/2?to=%2Fbody%2F5%3Fpiece%3D1&status=307 HTTP/1.1\r\n"
                         "Host: x\r\nConnection: close\r\n\r\n",
                         received),
            0);
  EXPECT_EQ(received.rfind("HTTP/1.1 307 ", 0), 0u) << received;
  // The count drops from 2 to 1 and the status goes along. In the target, '?' and '=' stay escaped
  // as %3F and %3D, so that piece=1 remains part of "to" on the next hop instead of becoming a
  // parameter of the redirect; '/' may stand as it is.
  EXPECT_NE(received.find("\r\nLocation: /redirect/1?to=/body/5%3Fpiece%3D1&status=307\r\n"),
            std::string::npos)
      << received;
}

struct TlsCase {
  const char* label;
  Tls tls;
  bool verifies;
};

void PrintTo(const TlsCase& c, std::ostream* out) {
  *out << c.label;
}

class FixtureTlsTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(FixtureTlsTest, PresentsTheCertificateAskedFor) {
  FixtureServer server(FixtureServer::Options{.tls = GetParam().tls});
  EXPECT_EQ(server.url("/x"), "https://127.0.0.1:" + std::to_string(server.port()) + "/x");
  auto res = tlsClientFor(server)->Get("/body/10");
  if (GetParam().verifies) {
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, FixtureServer::expectedBody(10));
  } else {
    // The exact error matters: a refused connection or a failed handshake of another kind would
    // also give no answer, but would not show that the certificate was rejected.
    EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, FixtureTlsTest,
                         ::testing::Values(TlsCase{"Leaf", Tls::leaf, true},
                                           TlsCase{"ChainedLeaf", Tls::chainedLeaf, true},
                                           TlsCase{"Expired", Tls::expired, false},
                                           TlsCase{"WrongHost", Tls::wrongHost, false},
                                           TlsCase{"SelfSigned", Tls::selfSigned, false}),
                         [](const auto& testCase) { return std::string(testCase.param.label); });

TEST(FixtureServerTest, RecordsWhetherAClientCertificateCame) {
  FixtureServer server(FixtureServer::Options{.tls = Tls::leaf, .requestClientCertificate = true});
  // The server's leaf pair doubles as the client's identity; the test asks only whether a
  // certificate came.
  const CertifiedKey& identity = TestCertificates::get().leaf;

  httplib::SSLClient identified("127.0.0.1", server.port(), identity.certificateFile,
                                identity.privateKeyFile);
  // This client is not given the fixtures' CA, so verifying the server would fail before any
  // request was sent.
  identified.enable_server_certificate_verification(false);
  // The order fixes the indexes below: the client without a certificate is request 0, the one with
  // it is request 1. The first is still answered, so the certificate is requested but not
  // required.
  ASSERT_TRUE(tlsClientFor(server)->Get("/echo"));
  ASSERT_TRUE(identified.Get("/echo"));
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_FALSE(requests[0].clientCertificate);
  EXPECT_TRUE(requests[1].clientCertificate);
}

TEST(TinyproxyRunnerTest, ForwardsHTTPAndTunnelsHTTPS) {
  FixtureServer plain;
  FixtureServer secure(FixtureServer::Options{.tls = Tls::leaf});
  TinyproxyRunner proxy({secure.port()});
  std::string plainHost = "127.0.0.1:" + std::to_string(plain.port());
  std::string secureHost = "127.0.0.1:" + std::to_string(secure.port());
  // Nothing has gone through the proxy yet; without this check, a match that was always true would
  // pass the waits below.
  EXPECT_FALSE(proxy.forwarded(plainHost));

  httplib::Client client = clientFor(plain);
  client.set_proxy("127.0.0.1", proxy.port());
  ASSERT_TRUE(client.Get("/body/3"));
  // A plain request reaches a proxy with the full URL in its request line. The log is polled for
  // up to 5 s because its line may appear after the client has its answer.
  EXPECT_TRUE(proxy.waitForForwarded("GET http://" + plainHost + "/body/3", 5s)) << proxy.log();

  auto tunnelled = tlsClientFor(secure);
  tunnelled->set_proxy("127.0.0.1", proxy.port());
  auto res = tunnelled->Get("/body/3");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  // For HTTPS the proxy sees only CONNECT with host and port; the path /body/3 travels inside the
  // tunnel.
  EXPECT_TRUE(proxy.waitForForwarded("CONNECT " + secureHost, 5s)) << proxy.log();
  EXPECT_TRUE(secure.requests().at(0).tls);
}

}  // namespace
}  // namespace ostrel::fixtures
