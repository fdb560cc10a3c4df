#include <gtest/gtest.h>

#include <ostrel/testserver/certificates.h>
#include "fixtures/nginx_runner.h"
#include "fixtures/tinyproxy_runner.h"
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::FixtureServer;
using fixtures::NginxRunner;
using fixtures::TinyproxyRunner;

URLSessionConfiguration throughProxy(int port) {
  auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  configuration.setConnectionProxyDictionary({
      {kCFNetworkProxiesHTTPEnable, int64_t{1}},
      {kCFNetworkProxiesHTTPProxy, std::string("127.0.0.1")},
      {kCFNetworkProxiesHTTPPort, int64_t{port}},
      {kCFStreamPropertyHTTPSProxyHost, std::string("127.0.0.1")},
      {kCFStreamPropertyHTTPSProxyPort, int64_t{port}},
  });
  return configuration;
}

TEST(SessionProxy, PlainHTTPGoesThroughTheHTTPProxy) {
  FixtureServer server(serverOptions());
  TinyproxyRunner proxy;
  SessionRun run(throughProxy(proxy.port()));
  run.load(server.url("/body/1000"));
  EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  EXPECT_TRUE(run.recorder->body() == FixtureServer::expectedBody(1000));
  EXPECT_TRUE(proxy.waitForForwarded("GET " + server.url("/body/1000"), 5s)) << proxy.log();
}

TEST(SessionProxy, HTTPSGoesThroughACONNECTTunnelAndIsStillChallenged) {
  ASSERT_TRUE(TrustStore::addAnchorsPEM(fixtures::TestCertificates::get().ca.certificatePEM));
  FixtureServer server(serverOptions(fixtures::Tls::leaf));
  TinyproxyRunner proxy;
  SessionRun run(throughProxy(proxy.port()));
  run.load(server.url("/body/1000"));
  EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  EXPECT_TRUE(run.recorder->body() == FixtureServer::expectedBody(1000));
  EXPECT_TRUE(proxy.forwarded("CONNECT 127.0.0.1:" + std::to_string(server.port()))) << proxy.log();
  ASSERT_EQ(run.recorder->challenges().size(), 1u);
  EXPECT_EQ(run.recorder->challenges()[0].protectionSpace().port(), server.port());
}

// More tasks at once than every loop together opens connections to one host (64): the later
// ones wait for a tunnel, or go as streams over one already there, and each is challenged on
// the tunnel it gets and completes with its body.
TEST(SessionProxy, ManyHTTPSTasksThroughTunnelsToAnHTTP2ServerAllComplete) {
  const auto& certificates = fixtures::TestCertificates::get();
  ASSERT_TRUE(TrustStore::addAnchorsPEM(certificates.ca.certificatePEM));
  NginxRunner server(NginxRunner::Options{.certificateFile = certificates.leaf.certificateFile,
                                          .privateKeyFile = certificates.leaf.privateKeyFile});
  const std::string body = FixtureServer::expectedBody(20000);
  server.root().write("body", body);
  TinyproxyRunner proxy;
  constexpr int kTasks = 150;
  SessionRun run(throughProxy(proxy.port()));
  for (int i = 0; i < kTasks; ++i)
    run.session->dataTask(SessionRun::request(server.url("body")))->resume();
  ASSERT_TRUE(run.recorder->waitForCompletions(kTasks, 60s));
  const auto lastError = run.recorder->error();
  EXPECT_EQ(run.recorder->failures(), 0) << (lastError ? lastError->description() : "");
  EXPECT_EQ(run.recorder->body().size(), body.size() * kTasks);
  EXPECT_EQ(run.recorder->challenges().size(), static_cast<size_t>(kTasks));
}

// A proxy that answers CONNECT with 403 (tinyproxy, for a port it does not tunnel to): the
// error's own text says that the proxy refused the tunnel, to where, and its status.
TEST(SessionProxy, ARefusedTunnelSaysTheProxyRefusedItWithItsStatus) {
  FixtureServer server(serverOptions(fixtures::Tls::leaf));
  TinyproxyRunner proxy({server.port() + 1});
  SessionRun run(throughProxy(proxy.port()));
  run.load(server.url("/body/10"));
  ASSERT_TRUE(run.recorder->error());
  const std::string tunnel = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(run.recorder->error()->localizedDescription(),
            "The proxy refused the tunnel to " + tunnel + " (HTTP 403).");
  EXPECT_EQ(run.recorder->error()->code(), URLError::networkConnectionLost);
  EXPECT_TRUE(run.recorder->challenges().empty());
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(proxy.forwarded("CONNECT " + tunnel)) << proxy.log();
}

TEST(SessionProxy, ADisabledHTTPProxyIsNotUsed) {
  FixtureServer server(serverOptions());
  TinyproxyRunner proxy;
  auto configuration = throughProxy(proxy.port());
  auto proxies = configuration.connectionProxyDictionary();
  proxies[kCFNetworkProxiesHTTPEnable] = int64_t{0};
  configuration.setConnectionProxyDictionary(proxies);
  SessionRun run(configuration);
  run.load(server.url("/body/10"));
  EXPECT_FALSE(run.recorder->error());
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_FALSE(proxy.forwarded("GET " + server.url("/body/10"))) << proxy.log();
}

// A port where nothing listens.
int closedPort() {
  FixtureServer gone(serverOptions());
  return gone.port();
}

// The proxy dictionary of throughProxy with `host` as both host entries and `port` as both ports.
URLSessionConfiguration throughProxyHost(const std::string& host, int port) {
  auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  configuration.setConnectionProxyDictionary({
      {kCFNetworkProxiesHTTPEnable, int64_t{1}},
      {kCFNetworkProxiesHTTPProxy, host},
      {kCFNetworkProxiesHTTPPort, int64_t{port}},
      {kCFStreamPropertyHTTPSProxyHost, host},
      {kCFStreamPropertyHTTPSProxyPort, int64_t{port}},
  });
  return configuration;
}

// tinyproxy takes letters, digits and "-._" only; the entries write the "." percent-encoded.
const TinyproxyRunner::BasicAuth kProxyAuth{"proxyuser", "pass.word-1"};

struct CredentialsCase {
  const char* name;
  fixtures::Tls tls;
  // The host entry, "PORT" standing for the proxy's port; and whether the dictionary names the
  // proxy's port too (otherwise a closed one, which a port in the entry overrides).
  std::string entry;
  bool dictionaryPort;
};

void PrintTo(const CredentialsCase& c, std::ostream* out) {
  *out << c.name;
}

class SessionProxyCredentials : public ::testing::TestWithParam<CredentialsCase> {};

TEST_P(SessionProxyCredentials, GoToTheProxyOnly) {
  const CredentialsCase& c = GetParam();
  if (c.tls != fixtures::Tls::none) {
    ASSERT_TRUE(TrustStore::addAnchorsPEM(fixtures::TestCertificates::get().ca.certificatePEM));
  }
  FixtureServer server(serverOptions(c.tls));
  TinyproxyRunner proxy({}, kProxyAuth);
  std::string entry = c.entry;
  if (const auto port = entry.find("PORT"); port != std::string::npos)
    entry.replace(port, 4, std::to_string(proxy.port()));
  SessionRun run(throughProxyHost(entry, c.dictionaryPort ? proxy.port() : closedPort()));
  run.load(server.url("/echo"));
  ASSERT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  const auto* response = dynamic_cast<const HTTPURLResponse*>(run.recorder->response().get());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200) << proxy.log();
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].header("Proxy-Authorization"), "");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SessionProxyCredentials,
    ::testing::Values(CredentialsCase{"BeforeTheHost", fixtures::Tls::none,
                                      "proxyuser:pass%2Eword-1@127.0.0.1", true},
                      CredentialsCase{"InAURL", fixtures::Tls::none,
                                      "http://proxyuser:pass%2Eword-1@127.0.0.1:PORT", false},
                      CredentialsCase{"InAURLEndingInASlash", fixtures::Tls::none,
                                      "HTTP://proxyuser:pass%2Eword-1@127.0.0.1:PORT/", false},
                      CredentialsCase{"InAURLWithoutAPort", fixtures::Tls::none,
                                      "http://proxyuser:pass%2Eword-1@127.0.0.1", true},
                      CredentialsCase{"ThroughATunnel", fixtures::Tls::leaf,
                                      "http://proxyuser:pass%2Eword-1@127.0.0.1:PORT", false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(SessionProxy, AProxyThatAsksForCredentialsRefusesARequestWithout) {
  FixtureServer server(serverOptions());
  TinyproxyRunner proxy({}, kProxyAuth);
  SessionRun run(throughProxyHost(
      "http://proxyuser:wrong@127.0.0.1:" + std::to_string(proxy.port()), closedPort()));
  run.load(server.url("/echo"));
  const auto* response = dynamic_cast<const HTTPURLResponse*>(run.recorder->response().get());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 401);  // what tinyproxy 1.11 answers
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(SessionProxy, NoErrorTextHoldsTheCredentials) {
  for (const auto tls : {fixtures::Tls::none, fixtures::Tls::leaf}) {
    FixtureServer server(serverOptions(tls));
    SessionRun run(throughProxyHost("proxyuser:secretword@127.0.0.1", closedPort()));
    run.load(server.url("/echo"));
    ASSERT_TRUE(run.recorder->error());
    EXPECT_EQ(run.recorder->error()->code(), URLError::cannotConnectToHost)
        << run.recorder->error()->description();
    EXPECT_EQ(run.recorder->error()->description().find("secretword"), std::string::npos)
        << run.recorder->error()->description();
    EXPECT_EQ(run.recorder->error()->description().find("proxyuser"), std::string::npos)
        << run.recorder->error()->description();
  }
}

// With every proxy variable of the environment naming a port where nothing listens, a session
// without proxies still loads directly. Servers are gone when it returns, so that a child process
// running it exits cleanly.
bool loadsDirectlyDespiteProxyVariables() {
  FixtureServer server(serverOptions());
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, dead.c_str(), 1);
  }
  SessionRun run;
  run.load(server.url("/body/10"));
  return !run.recorder->error() && run.recorder->body() == FixtureServer::expectedBody(10);
}

// With no_proxy covering every host, a session's configured proxy is still used.
bool usesTheConfiguredProxyDespiteNoProxy() {
  FixtureServer server(serverOptions());
  TinyproxyRunner proxy;
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  SessionRun run(throughProxy(proxy.port()));
  run.load(server.url("/body/20"));
  return !run.recorder->error() && proxy.waitForForwarded("GET " + server.url("/body/20"), 5s);
}

// The environment's proxy variables change nothing. Each case runs in a child process of its own,
// so that setting them cannot race with other tests' threads.
TEST(SessionProxyDeathTest, EnvironmentVariablesAreIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(loadsDirectlyDespiteProxyVariables() ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(std::exit(usesTheConfiguredProxyDespiteNoProxy() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel::net::testing