// End-to-end transfer benchmark: the URL loading system against curl, side by side in one run.
//
//   1. One 1 GiB body from nginx on loopback, streamed through a data task to a delegate that only
//      counts bytes, against `curl -s -o /dev/null URL`.
//   2. 2000 requests of 1 KiB with 64 in flight, against `curl --parallel --parallel-max 64`.
//
// Each side runs several times, alternating; each round gives one ratio (ours / curl's). Prints
// "ratio case reference median lowest highest", tab-separated, for bench/run-all.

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
class CountingDelegate : public net::URLSessionDelegate {
 public:
  std::function<void()> onComplete;

  void didReceiveData(const std::shared_ptr<net::URLSession>&,
                      const std::shared_ptr<net::URLSessionDataTask>&,
                      std::vector<uint8_t> data) override {
    bytes += static_cast<int64_t>(data.size());
  }
  void didCompleteWithError(const std::shared_ptr<net::URLSession>&,
                            const std::shared_ptr<net::URLSessionTask>&,
                            const std::optional<net::Error>& error) override {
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

net::URLRequest requestFor(const std::string& url) {
  return net::URLRequest(*net::URL::parse(url));
}

double oursLarge(const std::string& url) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto session =
      net::URLSession::make(net::URLSessionConfiguration::defaultSessionConfiguration(), delegate);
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
  auto session =
      net::URLSession::make(net::URLSessionConfiguration::defaultSessionConfiguration(), delegate);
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

double timed(const std::vector<std::string>& command) {
  bench::Child child = bench::start(command, false, false);
  const bench::Finished finished = bench::reap(child);
  if (finished.exitCode != 0)
    throw std::runtime_error(command[0] + " failed");
  return finished.seconds;
}

double curlLarge(const std::string& url) {
  return timed({"curl", "-s", "-o", "/dev/null", url});
}

double curlSmall(const std::string& config) {
  return timed(
      {"curl", "-s", "--parallel", "--parallel-max", std::to_string(kSmallInFlight), "-K", config});
}

// The ratios of one case, ours / curl's, one per round.
void report(const char* name, const char* reference, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio\t%s\t%s\t%.2f\t%.2f\t%.2f\n", name, reference, ratios[ratios.size() / 2],
              ratios.front(), ratios.back());
}

}  // namespace

int main() {
  try {
    fixtures::NginxRunner nginx({});
    bench::makeSparseFile(nginx, "large", kLargeBody);
    bench::makeSparseFile(nginx, "small", 1024);
    fixtures::TempDirectory scratch;
    const std::string largeURL = nginx.url("large");
    const std::string smallURL = nginx.url("small");
    const std::string config = bench::writeCurlConfig(scratch, smallURL, kSmallRequests);

    // Paired rounds: each round's ratio compares two runs made one after the other.
    std::vector<double> large, small;
    for (int round = 0; round < kRounds; ++round) {
      const double curlLargeSeconds = curlLarge(largeURL);
      large.push_back(oursLarge(largeURL) / curlLargeSeconds);
      const double curlSmallSeconds = curlSmall(config);
      small.push_back(oursSmall(smallURL) / curlSmallSeconds);
    }
    report("1 GiB, one data task in process", "curl -o /dev/null", large);
    report("2000 x 1 KiB, 64 in flight, in process", "curl --parallel-max 64", small);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "transfer_bench: %s\n", error.what());
    return 1;
  }
}
