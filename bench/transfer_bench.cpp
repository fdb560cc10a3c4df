// End-to-end transfer benchmark: the URL loading system against curl, side by side in one run.
//
//   1. One 1 GiB body from nginx on loopback, streamed through a data task to a delegate that only
//      counts bytes, against `curl -s -o /dev/null URL`.
//   2. 2000 requests of 1 KiB with 64 in flight, against `curl --parallel --parallel-max 64`.
//
// Paired rounds: in each, both sides run one right after the other, the side that goes first
// alternating; each round gives one ratio (ours / curl's). Prints "ratio case reference median
// lowest highest", tab-separated, for bench/run-all.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <ostrel/net/url_session.h>
#include <ostrel/testserver/temp_directory.h>
#include "fixtures/nginx_runner.h"
#include "paired_rounds.h"
#include "process_runs.h"
#include "served_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int64_t kLargeBody = int64_t{1} << 30;
constexpr int kSmallRequests = 2000;
constexpr int kSmallInFlight = 64;
constexpr int kRounds = 7;

// Counts body bytes and completions; `onComplete` runs on the delegate queue after each.
class CountingDelegate : public ostrel::net::URLSessionDelegate {
 public:
  std::function<void()> onComplete;

  void didReceiveData(const std::shared_ptr<ostrel::net::URLSession>&,
                      const std::shared_ptr<ostrel::net::URLSessionDataTask>&,
                      std::vector<uint8_t> data) override {
    bytes += static_cast<int64_t>(data.size());
  }
  void didCompleteWithError(const std::shared_ptr<ostrel::net::URLSession>&,
                            const std::shared_ptr<ostrel::net::URLSessionTask>&,
                            const std::optional<ostrel::net::Error>& error) override {
    if (error) {
      std::fprintf(stderr, "task failed: %s\n", error->description().c_str());
      failed = true;
    }
    if (onComplete)
      onComplete();
    {
      std::lock_guard lock(mutex);
      ++completions;
    }
    changed.notify_all();
  }
  void waitFor(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return completions >= count; });
  }

  std::atomic<int64_t> bytes{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable changed;
  int completions = 0;
};

ostrel::net::URLRequest requestFor(const std::string& url) {
  return ostrel::net::URLRequest(*ostrel::net::URL::parse(url));
}

double oursLarge(const std::string& url) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto session = ostrel::net::URLSession::make(
      ostrel::net::URLSessionConfiguration::defaultSessionConfiguration(), delegate);
  const auto start = Clock::now();
  session->dataTask(requestFor(url))->resume();
  delegate->waitFor(1);
  const double seconds = Seconds(Clock::now() - start).count();
  session->finishTasksAndInvalidate();
  if (delegate->failed || delegate->bytes != kLargeBody) {
    throw std::runtime_error("large body short: " + std::to_string(delegate->bytes));
  }
  return seconds;
}

double oursSmall(const std::string& url) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto session = ostrel::net::URLSession::make(
      ostrel::net::URLSessionConfiguration::defaultSessionConfiguration(), delegate);
  std::atomic<int> started{0};
  auto startOne = [&] {
    if (started.fetch_add(1) < kSmallRequests)
      session->dataTask(requestFor(url))->resume();
  };
  delegate->onComplete = startOne;
  const auto start = Clock::now();
  for (int i = 0; i < kSmallInFlight; ++i)
    startOne();
  delegate->waitFor(kSmallRequests);
  const double seconds = Seconds(Clock::now() - start).count();
  delegate->onComplete = nullptr;
  session->finishTasksAndInvalidate();
  if (delegate->failed || delegate->bytes != int64_t{kSmallRequests} * 1024) {
    throw std::runtime_error("small bodies short");
  }
  return seconds;
}

// A curl run, timed from before its fork to its reap.
ostrel::bench::Run curl(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"curl", "-s"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const ostrel::bench::Finished finished = ostrel::bench::runToEnd(words);
  return {finished.seconds, finished.exitCode == 0};
}

// One of our in-process runs, which throw when they fall short.
std::function<ostrel::bench::Run()> ours(double (*measure)(const std::string&), std::string url) {
  return [measure, url] { return ostrel::bench::Run{measure(url), true}; };
}

}  // namespace

int main() {
  try {
    ostrel::fixtures::NginxRunner nginx({});
    ostrel::bench::makeSparseFile(nginx, "large", kLargeBody);
    ostrel::bench::makeSparseFile(nginx, "small", 1024);
    ostrel::fixtures::TempDirectory scratch;
    const std::string largeURL = nginx.url("large");
    const std::string smallURL = nginx.url("small");
    const std::string config = ostrel::bench::writeCurlConfig(scratch, smallURL, kSmallRequests);

    std::vector<ostrel::bench::Pair> pairs = {
        {"1 GiB, one data task in process", "curl -o /dev/null", ours(oursLarge, largeURL),
         [&] {
           return curl({"-o", "/dev/null", largeURL});
         }},
        {"2000 x 1 KiB, 64 in flight, in process", "curl --parallel-max 64",
         ours(oursSmall, smallURL),
         [&] {
           return curl(
               {"--parallel", "--parallel-max", std::to_string(kSmallInFlight), "-K", config});
         }},
    };
    for (int round = 0; round < kRounds; ++round) {
      for (auto& pair : pairs)
        ostrel::bench::measureRound(pair, round);
    }
    bool allOk = true;
    for (const auto& pair : pairs) {
      ostrel::bench::printRatio(pair, "");
      allOk = allOk && !pair.failed;
    }
    return allOk ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "transfer_bench: %s\n", error.what());
    return 1;
  }
}
