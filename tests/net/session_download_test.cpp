#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostrel/testserver/temp_directory.h>
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::FixtureServer;

// Every download of this test process puts its temporary file here (TMPDIR is set before main,
// while no other thread runs), so tests can see what is left behind.
struct DownloadDirectory {
  fixtures::TempDirectory directory;
  DownloadDirectory() { setenv("TMPDIR", directory.path().c_str(), 1); }
};
const DownloadDirectory downloads;

TEST(SessionDownload, WritesTheBodyToAPrivateFileGoneAfterTheFinish) {
  FixtureServer server(serverOptions());
  SessionRun run;
  const size_t size = 1 << 20;
  auto task = run.download(server.url("/bytes/" + std::to_string(size)));

  EXPECT_FALSE(run.recorder->error());
  EXPECT_EQ(run.recorder->order(), "write finish complete");
  EXPECT_TRUE(run.recorder->downloaded() == FixtureServer::expectedBody(size));
  EXPECT_EQ(run.recorder->location().rfind(downloads.directory.path(), 0), 0u);
  expectProgressCountsEachByteOnce(run.recorder->writes(), static_cast<int64_t>(size));
  EXPECT_TRUE(downloadLeftovers().empty());
  ASSERT_TRUE(http(task->response()));
  EXPECT_EQ(http(task->response())->statusCode(), 200);
}

// What the plugin does: invalidate the session from the finish callback. The completion still
// comes, then the invalidation.
TEST(SessionDownload, InvalidatingFromTheFinishCallbackStillCompletes) {
  FixtureServer server(serverOptions());
  SessionRun run;
  run.recorder->onFinish = [](const std::shared_ptr<URLSession>& session) {
    session->finishTasksAndInvalidate();
  };
  run.download(server.url("/body/5000"));
  ASSERT_TRUE(run.recorder->waitForInvalidation());
  EXPECT_EQ(run.recorder->order(), "write finish complete invalid");
  EXPECT_FALSE(run.recorder->error());
}

TEST(SessionDownload, ReportsUnknownTotalsAndDecodedBytes) {
  FixtureServer server(serverOptions());
  for (const char* path : {"/chunked/5000?piece=1000", "/gzip/50000"}) {
    SessionRun run;
    run.download(server.url(path));
    ASSERT_FALSE(run.recorder->writes().empty()) << path;
    const auto last = run.recorder->writes().back();
    EXPECT_EQ(last.expected, -1) << path;
    EXPECT_EQ(static_cast<size_t>(last.total), run.recorder->downloaded()->size()) << path;
  }
}

TEST(SessionDownload, FailureAndCancelLeaveNoFile) {
  FixtureServer server(serverOptions());
  {
    SessionRun run;
    run.download(server.url("/reset/100000?after=50000"));
    ASSERT_TRUE(run.recorder->error());
    EXPECT_EQ(run.recorder->error()->code(), URLError::networkConnectionLost);
    EXPECT_EQ(run.recorder->order().find("finish"), std::string::npos);
  }
  {
    SessionRun run;
    auto task = run.session->downloadTask(SessionRun::request(server.url("/stall/1000?after=10")));
    task->resume();
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));
    task->cancel();
    ASSERT_TRUE(run.recorder->waitForCompletions());
    EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
    server.releaseStalls();
  }
  EXPECT_TRUE(downloadLeftovers().empty());
}

TEST(SessionDownload, DownloadsFileURLs) {
  fixtures::TempDirectory directory;
  const auto path = directory.write("source", FixtureServer::expectedBody(4000));
  SessionRun run;
  run.session->downloadTask(URLRequest(URL::fileURLWithPath(path)))->resume();
  ASSERT_TRUE(run.recorder->waitForCompletions());
  EXPECT_FALSE(run.recorder->error());
  EXPECT_TRUE(run.recorder->downloaded() == FixtureServer::expectedBody(4000));
  EXPECT_TRUE(downloadLeftovers().empty());
}

}  // namespace
}  // namespace ostrel::net::testing