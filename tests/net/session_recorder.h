#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <ostrel/dispatch/serial_queue.h>
#include <ostrel/net/url_session.h>
#include <ostrel/testserver/fixture_server.h>

namespace ostrel::net::testing {

using namespace std::chrono_literals;

// A delegate that records every callback in order and lets a test wait for the task's end and
// the session's invalidation. Hooks replace the default answers to responses and challenges.
//
// Threads: callbacks arrive on the session's delegate queue; the accessors may be called from the
// test's thread at any time (a mutex guards the record).
class Recorder : public URLSessionDelegate {
 public:
  using ResponseHook =
      std::function<void(const std::shared_ptr<URLSessionDataTask>&, ResponseCompletionHandler)>;
  using ChallengeHook =
      std::function<void(const AuthenticationChallenge&, ChallengeCompletionHandler)>;
  using DataHook = std::function<void(size_t)>;

  ResponseHook onResponse;
  std::function<void(const std::shared_ptr<URLSession>&)> onFinish;
  ChallengeHook onChallenge;
  DataHook onData;

  void didReceiveChallenge(const std::shared_ptr<URLSession>& session,
                           const AuthenticationChallenge& challenge,
                           ChallengeCompletionHandler completionHandler) override {
    enter();
    {
      std::lock_guard lock(mutex_);
      challenges_.push_back(challenge);
    }
    if (onChallenge) {
      onChallenge(challenge, std::move(completionHandler));
    } else {
      URLSessionDelegate::didReceiveChallenge(session, challenge, std::move(completionHandler));
    }
    leave();
  }

  void didReceiveResponse(const std::shared_ptr<URLSession>&,
                          const std::shared_ptr<URLSessionDataTask>& task,
                          const std::shared_ptr<const URLResponse>& response,
                          ResponseCompletionHandler completionHandler) override {
    enter();
    record("response", [&] { response_ = response; });
    if (onResponse) {
      onResponse(task, std::move(completionHandler));
    } else {
      completionHandler(ResponseDisposition::allow);
    }
    leave();
  }

  void didReceiveData(const std::shared_ptr<URLSession>&,
                      const std::shared_ptr<URLSessionDataTask>&,
                      std::vector<uint8_t> data) override {
    enter();
    record("data", [&] {
      EXPECT_FALSE(data.empty());
      body_.append(data.begin(), data.end());
      ++chunks_;
    });
    if (onData)
      onData(data.size());
    leave();
  }

  void didWriteData(const std::shared_ptr<URLSession>&,
                    const std::shared_ptr<URLSessionDownloadTask>&, int64_t bytesWritten,
                    int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) override {
    enter();
    record("write", [&] {
      writes_.push_back({bytesWritten, totalBytesWritten, totalBytesExpectedToWrite});
    });
    leave();
  }

  void didResumeAtOffset(const std::shared_ptr<URLSession>&,
                         const std::shared_ptr<URLSessionDownloadTask>&, int64_t fileOffset,
                         int64_t expectedTotalBytes) override {
    enter();
    record("resume", [&] { resumes_.push_back({fileOffset, expectedTotalBytes}); });
    leave();
  }

  void didFinishDownloadingToURL(const std::shared_ptr<URLSession>& session,
                                 const std::shared_ptr<URLSessionDownloadTask>&,
                                 const URL& location) override {
    enter();
    record("finish", [&] {
      location_ = location.filePath();
      downloaded_ = readFile(location_);
    });
    if (onFinish)
      onFinish(session);
    leave();
  }

  void didCompleteWithError(const std::shared_ptr<URLSession>&,
                            const std::shared_ptr<URLSessionTask>&,
                            const std::optional<Error>& error) override {
    enter();
    record("complete", [&] {
      error_ = error;
      ++completions_;
      failures_ += error ? 1 : 0;
    });
    leave();
  }

  void didBecomeInvalidWithError(const std::shared_ptr<URLSession>&,
                                 const std::optional<Error>&) override {
    enter();
    record("invalid", [] {});
    leave();
  }

  struct Write {
    int64_t bytes, total, expected;
  };
  struct Resume {
    int64_t offset, expected;
  };

  // Waits until `count` tasks have completed; false when `timeout` passes first.
  bool waitForCompletions(int count = 1, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return completions_ >= count; });
  }
  bool waitForInvalidation(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return contains("invalid"); });
  }

  std::vector<std::string> events() const {
    return locked([&] { return events_; });
  }
  // The events with runs of "data" or "write" collapsed into one, e.g. response data complete.
  std::string order() const {
    return locked([&] {
      std::string text;
      for (size_t i = 0; i < events_.size(); ++i) {
        if (i > 0 && events_[i] == events_[i - 1] &&
            (events_[i] == "data" || events_[i] == "write"))
          continue;
        text += (text.empty() ? "" : " ") + events_[i];
      }
      return text;
    });
  }
  std::string body() const {
    return locked([&] { return body_; });
  }
  int chunks() const {
    return locked([&] { return chunks_; });
  }
  int completions() const {
    return locked([&] { return completions_; });
  }
  // The error of the task that completed last.
  std::optional<Error> error() const {
    return locked([&] { return error_; });
  }
  // How many tasks completed with an error.
  int failures() const {
    return locked([&] { return failures_; });
  }
  std::shared_ptr<const URLResponse> response() const {
    return locked([&] { return response_; });
  }
  std::vector<Write> writes() const {
    return locked([&] { return writes_; });
  }
  std::vector<Resume> resumes() const {
    return locked([&] { return resumes_; });
  }
  std::string location() const {
    return locked([&] { return location_; });
  }
  std::optional<std::string> downloaded() const {
    return locked([&] { return downloaded_; });
  }
  std::vector<AuthenticationChallenge> challenges() const {
    return locked([&] { return challenges_; });
  }
  // Whether two callbacks ever ran at the same time.
  bool overlapped() const { return overlapped_; }

  // The whole file at `path`, or nothing when it cannot be read.
  static std::optional<std::string> readFile(const std::string& path);

 private:
  template <class F>
  std::invoke_result_t<F> locked(F f) const {
    std::lock_guard lock(mutex_);
    return f();
  }
  template <class F>
  void record(const char* event, F update) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      update();
    }
    changed_.notify_all();
  }
  bool contains(const std::string& event) const {
    for (const auto& e : events_) {
      if (e == event)
        return true;
    }
    return false;
  }
  void enter() {
    if (inside_.fetch_add(1) != 0)
      overlapped_ = true;
  }
  void leave() { inside_.fetch_sub(1); }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string body_;
  int chunks_ = 0;
  int completions_ = 0;
  int failures_ = 0;
  std::optional<Error> error_;
  std::shared_ptr<const URLResponse> response_;
  std::vector<Write> writes_;
  std::vector<Resume> resumes_;
  std::string location_;
  std::optional<std::string> downloaded_;
  std::vector<AuthenticationChallenge> challenges_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

inline std::optional<std::string> Recorder::readFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    return std::nullopt;
  std::string contents;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    contents.append(buffer, n);
  std::fclose(file);
  return contents;
}

// A session with a fresh default configuration (or `configuration`) and a new Recorder.
struct SessionRun {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<URLSession> session;

  explicit SessionRun(const URLSessionConfiguration& configuration =
                          URLSessionConfiguration::defaultSessionConfiguration())
      : session(URLSession::make(configuration, recorder)) {}

  // Starts a data task for `url` and waits for its completion.
  std::shared_ptr<URLSessionDataTask> load(const std::string& url) {
    auto task = session->dataTask(request(url));
    const int before = recorder->completions();
    task->resume();
    EXPECT_TRUE(recorder->waitForCompletions(before + 1)) << url;
    return task;
  }
  std::shared_ptr<URLSessionDownloadTask> download(const std::string& url) {
    auto task = session->downloadTask(request(url));
    const int before = recorder->completions();
    task->resume();
    EXPECT_TRUE(recorder->waitForCompletions(before + 1)) << url;
    return task;
  }
  static URLRequest request(const std::string& url) {
    auto parsed = URL::parse(url);
    EXPECT_TRUE(parsed) << url;
    return URLRequest(*parsed);
  }
};

// Where server-trust challenges ran: one request at a time, each in a session of its own whose
// delegate queue is made with `options`, answered with default handling; counts the challenges
// that ran on an I/O loop's thread and those that ran off the session's delegate queue.
struct ChallengeThreads {
  int onLoop = 0;
  int offQueue = 0;

  void load(const std::string& url, dispatch::SerialQueueOptions options) {
    auto recorder = std::make_shared<Recorder>();
    auto queue = dispatch::SerialQueue::make("trust", options);
    recorder->onChallenge = [this, queue](const AuthenticationChallenge&,
                                          ChallengeCompletionHandler handler) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      onLoop += std::string_view(name).starts_with("ostrel-io-") ? 1 : 0;
      offQueue += queue->isCurrent() ? 0 : 1;
      handler(AuthChallengeDisposition::performDefaultHandling, nullptr);
    };
    auto session =
        URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), recorder, queue);
    session->dataTask(SessionRun::request(url))->resume();
    ASSERT_TRUE(recorder->waitForCompletions()) << url;
    EXPECT_FALSE(recorder->error()) << url;
    EXPECT_EQ(recorder->challenges().size(), 1u) << url;
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(recorder->waitForInvalidation()) << url;
  }
};

// Every write adds to the total once, the totals grow to `size`, and each names `size` as expected.
inline void expectProgressCountsEachByteOnce(const std::vector<Recorder::Write>& writes,
                                             int64_t size) {
  int64_t total = 0;
  for (const auto& write : writes) {
    total += write.bytes;
    EXPECT_EQ(write.total, total);
    EXPECT_EQ(write.expected, size);
  }
  EXPECT_EQ(total, size);
}

// Download files this process has left in its temporary directory (TMPDIR, else /tmp).
inline std::vector<std::string> downloadLeftovers() {
  const char* directory = std::getenv("TMPDIR");
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory ? directory : "/tmp")) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.starts_with("ostrel-download-"))
        names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// Fixture servers of these tests close idle connections after a second, so that stopping one does
// not wait long for a keep-alive connection left in the transport's cache. (Zero would close
// fresh connections before their first request arrives.)
inline fixtures::FixtureServer::Options serverOptions(fixtures::Tls tls = fixtures::Tls::none) {
  fixtures::FixtureServer::Options options;
  options.tls = tls;
  options.keepAliveTimeoutSeconds = 1;
  return options;
}

// Holds every body callback it is installed on until `open`, so a test can make a delegate stop
// taking body and later let it go on. It opens when it goes, so that a test that fails while it
// is shut still ends; its callbacks share its state and may outlive it.
class BodyGate {
 public:
  BodyGate() = default;
  ~BodyGate() { open(); }
  BodyGate(const BodyGate&) = delete;
  BodyGate& operator=(const BodyGate&) = delete;

  std::function<void(size_t)> callback() {
    return [state = state_](size_t) {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->open; });
    };
  }

  void open() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls `done` until it holds or `timeout` passes; for states no callback announces.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::yield();
  }
  return true;
}

inline const HTTPURLResponse* http(const std::shared_ptr<const URLResponse>& response) {
  return dynamic_cast<const HTTPURLResponse*>(response.get());
}

}  // namespace ostrel::net::testing