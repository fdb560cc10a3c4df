#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <ostrel/net/transfer/curl_transfer.h>
#include <ostrel/testserver/certificates.h>
#include "fixtures/nginx_runner.h"
#include "flow_window.h"
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::FixtureServer;
using fixtures::NginxRunner;
using fixtures::TestCertificates;

// nginx serving HTTPS with HTTP/2 from its private directory, with the fixture leaf certificate,
// logging each request's protocol; `body` is served as "body".
std::unique_ptr<NginxRunner> http2Server(const std::string& body) {
  const auto& leaf = TestCertificates::get().leaf;
  auto server = std::make_unique<NginxRunner>(NginxRunner::Options{
      .certificateFile = leaf.certificateFile,
      .privateKeyFile = leaf.privateKeyFile,
      .logProtocols = true,
  });
  server->root().write("body", body);
  return server;
}

// Many requests at once to one HTTP/2 origin, from several sessions, go as streams over one
// connection: fewer than the streams one connection allows (100), so the server accepts at most
// two (a second may open as the first is found full for a moment).
TEST(SessionHttp2, ConcurrentRequestsToAnOriginShareOneConnection) {
  ASSERT_TRUE(TrustStore::addAnchorsPEM(TestCertificates::get().ca.certificatePEM));
  const auto& leaf = TestCertificates::get().leaf;
  NginxRunner server(NginxRunner::Options{.certificateFile = leaf.certificateFile,
                                          .privateKeyFile = leaf.privateKeyFile,
                                          .logProtocols = true,
                                          .logConnections = true});
  const std::string body = FixtureServer::expectedBody(16384);
  server.root().write("body", body);
  constexpr int kPerSession = 24;
  std::vector<SessionRun> runs(4);
  for (auto& run : runs) {
    for (int i = 0; i < kPerSession; ++i)
      run.session->dataTask(SessionRun::request(server.url("body")))->resume();
  }
  for (auto& run : runs) {
    ASSERT_TRUE(run.recorder->waitForCompletions(kPerSession, 30s));
    EXPECT_EQ(run.recorder->failures(), 0);
    EXPECT_EQ(run.recorder->body().size(), body.size() * kPerSession);
  }
  const auto log = server.waitForAccessLog(runs.size() * kPerSession, 10s);
  ASSERT_EQ(log.size(), runs.size() * kPerSession);
  std::set<std::string> connections;
  for (const auto& line : log) {
    EXPECT_EQ(line.substr(0, 9), "HTTP/2.0 ") << line;
    connections.insert(line.substr(9));
  }
  EXPECT_LE(connections.size(), 2u);
}

// HTTPS negotiates HTTP/2 with a server that offers it; concurrent tasks (of several sessions,
// sharing connections) each get their own trust challenge before their request, and each body
// arrives whole.
TEST(SessionHttp2, TasksRunOverHttp2AndEachIsChallenged) {
  ASSERT_TRUE(TrustStore::addAnchorsPEM(TestCertificates::get().ca.certificatePEM));
  const std::string body = FixtureServer::expectedBody(300000);
  const auto server = http2Server(body);

  std::vector<SessionRun> runs(8);
  for (auto& run : runs)
    run.session->dataTask(SessionRun::request(server->url("body")))->resume();
  for (auto& run : runs) {
    ASSERT_TRUE(run.recorder->waitForCompletions());
    EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
    EXPECT_TRUE(run.recorder->body() == body);
    EXPECT_EQ(run.recorder->challenges().size(), 1u);
    ASSERT_TRUE(http(run.recorder->response()));
    EXPECT_EQ(http(run.recorder->response())->statusCode(), 200);
    EXPECT_EQ(run.recorder->response()->expectedContentLength(), 300000);
  }

  const auto log = server->waitForAccessLog(runs.size(), 10s);
  ASSERT_EQ(log.size(), runs.size());
  for (const auto& protocol : log)
    EXPECT_EQ(protocol, "HTTP/2.0");
}

// A new stream to a multiplexing origin is challenged like any request: where the delegate queue
// lets the loop run idle items, on the loop thread as the stream goes out (nothing is asked ahead
// on the thread that resumes the task); on a worker otherwise, asked ahead of the start.
TEST(SessionHttp2, AStreamsChallengeRunsOnTheLoopOnlyWhereTheQueueAllows) {
  ASSERT_TRUE(TrustStore::addAnchorsPEM(TestCertificates::get().ca.certificatePEM));
  const auto server = http2Server(FixtureServer::expectedBody(1000));
  struct Case {
    const char* name;
    dispatch::SerialQueueOptions options;
    int onLoop;  // of the three challenges
  };
  const Case cases[] = {
      {"allowed", {.runsOnIdlePoster = true}, 3},
      {"plain queue", {}, 0},
  };
  for (const Case& c : cases) {
    ChallengeThreads threads;
    for (int i = 0; i < 3; ++i)
      threads.load(server->url("body"), c.options);
    EXPECT_EQ(threads.onLoop, c.onLoop) << c.name;
    EXPECT_EQ(threads.offQueue, 0) << c.name;
  }
  const auto log = server->waitForAccessLog(6, 10s);
  ASSERT_EQ(log.size(), 6u);
  for (const auto& protocol : log)
    EXPECT_EQ(protocol, "HTTP/2.0");
}

// Pausing one HTTP/2 stream for a delegate that stops taking body loses nothing.
TEST(SessionHttp2, ABlockedDelegatePausesTheStreamWithoutLoss) {
  using detail::Transfer;
  ASSERT_TRUE(TrustStore::addAnchorsPEM(TestCertificates::get().ca.certificatePEM));
  const std::string body = FixtureServer::expectedBody(size_t{24} << 20);
  const auto server = http2Server(body);
  Transfer::resetPeakUndeliveredBytes();

  BodyGate gate;
  SessionRun run;
  run.recorder->onData = gate.callback();
  run.session->dataTask(SessionRun::request(server->url("body")))->resume();
  EXPECT_TRUE(windowFilled());
  gate.open();
  ASSERT_TRUE(run.recorder->waitForCompletions(1, 60s));
  EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  EXPECT_TRUE(run.recorder->body() == body);
  EXPECT_LE(Transfer::peakUndeliveredBytes(), Transfer::kMaxUndelivered + Transfer::kMaxChunk);
}

}  // namespace
}  // namespace ostrel::net::testing