#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <ostrel/testserver/temp_directory.h>
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::FixtureServer;

URLSessionConfiguration withTimeouts(double request, double resource) {
  auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  configuration.setTimeoutIntervalForRequest(request);
  configuration.setTimeoutIntervalForResource(resource);
  return configuration;
}

struct TimeoutCase {
  const char* name;
  const char* path;
  double requestTimeout;
  double resourceTimeout;
  const char* reason;  // the start of the transport's reason
};

class SessionTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

// Sub-second timers end a stalled or slow transfer with -1001 and a reason that names the phase;
// the body that arrived before is delivered first.
TEST_P(SessionTimeouts, EndTheTaskWithTimedOut) {
  FixtureServer server(serverOptions());
  const auto& param = GetParam();
  SessionRun run(withTimeouts(param.requestTimeout, param.resourceTimeout));
  const auto started = std::chrono::steady_clock::now();
  run.load(server.url(param.path));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  server.releaseStalls();

  const std::optional<Error> failure = run.recorder->error();
  ASSERT_TRUE(failure);
  const Error& error = *failure;
  EXPECT_EQ(error.code(), URLError::timedOut);
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->localizedDescription().rfind(param.reason, 0), 0u)
      << error.description();
  EXPECT_EQ(run.recorder->order(), "response data complete");
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(
    Timers, SessionTimeouts,
    ::testing::Values(
        TimeoutCase{"IdleStall", "/stall/1000?after=100", 0.3, 60, "Operation timed out after"},
        // Data keeps arriving within the idle limit, but the whole takes longer than allowed.
        TimeoutCase{"ResourceSlowBody", "/slow/100?interval_ms=50&piece=1", 0.4, 0.6,
                    "Operation timed out after"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(SessionTimeouts, RequestTimeoutShorterThanTheSessionsApplies) {
  FixtureServer server(serverOptions());
  SessionRun run(withTimeouts(60, 60));
  auto request = SessionRun::request(server.url("/stall-headers"));
  request = URLRequest(request.url(), CachePolicy::useProtocolCachePolicy, 0.3);
  run.session->dataTask(request)->resume();
  ASSERT_TRUE(run.recorder->waitForCompletions(1, std::chrono::seconds(5)));
  server.releaseStalls();
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::timedOut);
  EXPECT_EQ(run.recorder->order(), "complete");
}

// A delegate that keeps its response's answer is bounded by the resource deadline, also when the
// whole body had come with the head (a file) and the transfer had finished before it was asked;
// an answer after that changes nothing.
TEST(SessionTimeouts, AHeldAnswerEndsAtTheResourceDeadline) {
  FixtureServer server(serverOptions());
  fixtures::TempDirectory directory;
  const URL urls[] = {URL::fileURLWithPath(directory.write("small.txt", "eleven char")),
                      *URL::parse(server.url("/body/10"))};
  for (const URL& url : urls) {
    SCOPED_TRACE(url.absoluteString());
    SessionRun run(withTimeouts(60, 0.4));
    std::mutex mutex;
    ResponseCompletionHandler held;
    run.recorder->onResponse = [&](const auto&, ResponseCompletionHandler handler) {
      std::lock_guard lock(mutex);
      held = std::move(handler);
    };
    const auto started = std::chrono::steady_clock::now();
    run.session->dataTask(URLRequest(url))->resume();
    ASSERT_TRUE(run.recorder->waitForCompletions(1, std::chrono::seconds(5)));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    {
      std::lock_guard lock(mutex);
      ASSERT_TRUE(held);
      held(ResponseDisposition::allow);
    }
    run.session->finishTasksAndInvalidate();
    ASSERT_TRUE(run.recorder->waitForInvalidation());

    ASSERT_TRUE(run.recorder->error());
    EXPECT_EQ(run.recorder->error()->code(), URLError::timedOut);
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
    // The reason tells the time the task had taken when the deadline ended it.
    ASSERT_TRUE(run.recorder->error()->underlyingError());
    const std::string reason = run.recorder->error()->underlyingError()->localizedDescription();
    long reportedMs = 0;
    ASSERT_EQ(std::sscanf(reason.c_str(), "%*s timed out after %ld milliseconds", &reportedMs), 1)
        << reason;
    EXPECT_GE(reportedMs, 400) << reason;
    EXPECT_EQ(run.recorder->completions(), 1);
    EXPECT_EQ(run.recorder->order(), "response complete invalid");
    EXPECT_EQ(run.recorder->body(), "");
  }
}

TEST(SessionErrors, ResetMidBodyIsConnectionLost) {
  FixtureServer server(serverOptions());
  SessionRun run;
  run.load(server.url("/reset/100000?after=50000"));
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::networkConnectionLost)
      << run.recorder->error()->description();
  EXPECT_TRUE(run.recorder->body() == FixtureServer::expectedBody(100000).substr(0, 50000));
}

}  // namespace
}  // namespace ostrel::net::testing