#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <ostrel/net/transfer/curl_transfer.h>
#include "flow_window.h"
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::FixtureServer;

// Tells when the delegate that owns it has been destroyed.
struct Released {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;

  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return released; });
  }
};

class ReleaseWatchingRecorder : public Recorder {
 public:
  explicit ReleaseWatchingRecorder(std::shared_ptr<Released> released)
      : released_(std::move(released)) {}
  ~ReleaseWatchingRecorder() override {
    std::lock_guard lock(released_->mutex);
    released_->released = true;
    released_->changed.notify_all();
  }

 private:
  std::shared_ptr<Released> released_;
};

size_t threadCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.')
        ++count;
    }
    closedir(dir);
  }
  return count;
}

TEST(SessionLifecycle, InvalidationWaitsForRunningTasksThenReleasesTheDelegate) {
  FixtureServer server(serverOptions());
  auto released = std::make_shared<Released>();
  auto recorder = std::make_shared<ReleaseWatchingRecorder>(released);
  std::weak_ptr<URLSessionDelegate> weakDelegate = recorder;
  auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), recorder);

  auto task = session->dataTask(SessionRun::request(server.url("/stall-headers")));
  task->resume();
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  session->finishTasksAndInvalidate();
  session->finishTasksAndInvalidate();
  auto late = session->dataTask(SessionRun::request(server.url("/body/10")));
  EXPECT_EQ(late->state(), TaskState::completed);
  late->resume();

  server.releaseStalls();
  ASSERT_TRUE(recorder->waitForInvalidation());
  EXPECT_EQ(recorder->order(), "response data complete invalid");
  EXPECT_FALSE(recorder->error());
  EXPECT_EQ(server.requestCount(), 1u);

  recorder.reset();
  ASSERT_TRUE(released->wait());
  EXPECT_TRUE(weakDelegate.expired());
}

TEST(SessionLifecycle, InvalidateAndCancelCancelsRunningTasks) {
  FixtureServer server(serverOptions());
  SessionRun run;
  run.session->dataTask(SessionRun::request(server.url("/stall-headers")))->resume();
  auto neverResumed = run.session->dataTask(SessionRun::request(server.url("/body/10")));
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  run.session->invalidateAndCancel();
  ASSERT_TRUE(run.recorder->waitForInvalidation());
  server.releaseStalls();
  EXPECT_EQ(run.recorder->order(), "complete complete invalid");
  EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
  EXPECT_EQ(neverResumed->state(), TaskState::completed);
}

// Sessions made one after another reuse the connections the loops keep: a handful of loops
// serve nine sessions' requests over fewer connections than requests.
TEST(SessionScale, ConnectionsAreReusedAcrossSessions) {
  FixtureServer server(serverOptions());
  server.server().Get("/port", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(std::to_string(request.remote_port), "text/plain");
  });
  std::set<std::string> ports;
  for (int i = 0; i < 9; ++i) {
    SessionRun run;
    run.load(server.url("/port"));
    ASSERT_FALSE(run.recorder->error());
    ports.insert(run.recorder->body());
  }
  EXPECT_LE(ports.size(), 4u);
}

// A thousand tasks at once run on the same few threads as one.
TEST(SessionScale, AThousandConcurrentTasksUseAFixedSmallNumberOfThreads) {
  auto options = serverOptions();
  options.threads = 64;
  FixtureServer server(options);
  SessionRun warmUp;
  warmUp.load(server.url("/body/10"));
  const size_t before = threadCount();

  constexpr int kTasks = 1000;
  SessionRun run;
  for (int i = 0; i < kTasks; ++i) {
    run.session->dataTask(SessionRun::request(server.url("/body/100?i=" + std::to_string(i))))
        ->resume();
  }
  ASSERT_TRUE(run.recorder->waitForCompletions(kTasks, 60s));
  const size_t after = threadCount();

  EXPECT_FALSE(run.recorder->error());
  EXPECT_EQ(run.recorder->body().size(), size_t{kTasks} * 100);
  EXPECT_LE(after, before + 4) << "threads before " << before << ", after " << after;
}

// A delegate that stops taking body holds back the transfer: the undelivered amount stays within
// the bound while the server could send far more, and the whole body still arrives.
TEST(SessionFlowControl, ABlockedDelegateBoundsUndeliveredBody) {
  using detail::Transfer;
  FixtureServer server(serverOptions());
  constexpr size_t kBody = size_t{64} << 20;
  constexpr size_t kBound = Transfer::kMaxUndelivered + Transfer::kMaxChunk;
  Transfer::resetPeakUndeliveredBytes();

  BodyGate gate;
  SessionRun run;
  run.recorder->onData = gate.callback();
  run.session->dataTask(SessionRun::request(server.url("/bytes/" + std::to_string(kBody))))
      ->resume();

  EXPECT_TRUE(windowFilled());
  // Give the loops time to overrun the bound if they were going to: a whole other transfer.
  SessionRun other;
  other.load(server.url("/body/100000"));
  EXPECT_LE(Transfer::peakUndeliveredBytes(), kBound);

  gate.open();
  ASSERT_TRUE(run.recorder->waitForCompletions(1, 60s));
  EXPECT_FALSE(run.recorder->error());
  EXPECT_EQ(run.recorder->body().size(), kBody);
  EXPECT_LE(Transfer::peakUndeliveredBytes(), kBound);
}

}  // namespace
}  // namespace ostrel::net::testing