// 2000 requests of 1 KiB with 64 in flight, through the URL loading system in a process of its
// own, against `curl --parallel --parallel-max 64` fetching the same URLs, both from nginx on
// loopback. Each side is a child process timed from before the fork to its reap; wait4 gives its
// context switches. Sides alternate, round by round; the ratio is taken per round (ours / curl's)
// and its median reported. Our side checks every body byte against the file nginx serves.
//
//   bench_small_requests [--rounds R]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <ostrel/net/url_session.h>
#include <ostrel/testserver/fixture_server.h>
#include <ostrel/testserver/temp_directory.h>
#include "fixtures/nginx_runner.h"
#include "process_runs.h"
#include "served_files.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRequests = 2000;
constexpr int kInFlight = 64;
constexpr size_t kBodySize = 1024;

// Checks each task's body against the served file as it arrives, and starts the next request
// when one completes, so that kInFlight stay in flight.
class CheckingDelegate : public ostrel::net::URLSessionDelegate {
 public:
  explicit CheckingDelegate(std::string expected)
      : expected_(std::move(expected)), received_(kRequests + 1) {}

  std::function<void()> startNext;

  void didReceiveData(const std::shared_ptr<ostrel::net::URLSession>&,
                      const std::shared_ptr<ostrel::net::URLSessionDataTask>& task,
                      std::vector<uint8_t> data) override {
    size_t& offset = received_.at(task->taskIdentifier());
    if (offset + data.size() > expected_.size() ||
        std::memcmp(expected_.data() + offset, data.data(), data.size()) != 0) {
      failed_ = true;
    }
    offset += data.size();
  }

  void didCompleteWithError(const std::shared_ptr<ostrel::net::URLSession>&,
                            const std::shared_ptr<ostrel::net::URLSessionTask>& task,
                            const std::optional<ostrel::net::Error>& error) override {
    if (error || received_.at(task->taskIdentifier()) != expected_.size()) {
      std::fprintf(stderr, "a request failed: %s\n",
                   error ? error->description().c_str() : "short body");
      failed_ = true;
    }
    startNext();
    std::lock_guard lock(mutex_);
    if (++completed_ == kRequests)
      done_.notify_all();
  }

  // Waits for every request; true when all of them delivered the expected body.
  bool waitForAll() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return completed_ == kRequests; });
    return !failed_;
  }

 private:
  const std::string expected_;
  std::vector<size_t> received_;  // per task identifier; touched on the delegate queue only
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  int completed_ = 0;
};

int runOurs(const std::string& url) {
  auto delegate =
      std::make_shared<CheckingDelegate>(ostrel::fixtures::FixtureServer::expectedBody(kBodySize));
  auto session = ostrel::net::URLSession::make(
      ostrel::net::URLSessionConfiguration::defaultSessionConfiguration(), delegate);
  const ostrel::net::URLRequest request(*ostrel::net::URL::parse(url));
  std::atomic<int> started{0};
  delegate->startNext = [&] {
    if (started.fetch_add(1) < kRequests)
      session->dataTask(request)->resume();
  };
  for (int i = 0; i < kInFlight; ++i)
    delegate->startNext();
  const bool ok = delegate->waitForAll();
  // Done: tearing down the session is not part of what is measured.
  std::fflush(stdout);
  _exit(ok ? 0 : 1);
}

struct Run {
  double seconds;
  double switchesPerRequest;
};

Run measured(const std::vector<std::string>& command) {
  const ostrel::bench::Finished finished = ostrel::bench::runToEnd(command);
  if (finished.exitCode != 0)
    throw std::runtime_error(command[0] + " failed");
  return {finished.seconds,
          static_cast<double>(ostrel::bench::contextSwitches(finished.usage)) / kRequests};
}

int runHarness(int rounds) {
  ostrel::fixtures::NginxRunner nginx({});
  nginx.root().write("small", ostrel::fixtures::FixtureServer::expectedBody(kBodySize));
  ostrel::fixtures::TempDirectory scratch;
  const std::string url = nginx.url("small");
  const std::vector<std::string> curl = {"curl",
                                         "-s",
                                         "--no-progress-meter",
                                         "--parallel",
                                         "--parallel-max",
                                         std::to_string(kInFlight),
                                         "-K",
                                         ostrel::bench::writeCurlConfig(scratch, url, kRequests)};
  const std::vector<std::string> ours = {ostrel::bench::selfPath(), "--side", "ours", "--url", url};

  std::vector<double> ratios, oursTimes, curlTimes, oursSwitches, curlSwitches;
  for (int round = 0; round < rounds; ++round) {
    const Run theirs = measured(curl);
    const Run mine = measured(ours);
    ratios.push_back(mine.seconds / theirs.seconds);
    oursTimes.push_back(mine.seconds);
    curlTimes.push_back(theirs.seconds);
    oursSwitches.push_back(mine.switchesPerRequest);
    curlSwitches.push_back(theirs.switchesPerRequest);
  }
  std::printf(
      "%d x %zu B, %d in flight, medians of %d alternating rounds (fork to reap):\n"
      "  ours  %.3f s, %.2f context switches per request\n"
      "  curl  %.3f s, %.2f context switches per request\n"
      "  ratio ours/curl %.3f (paired, median; best %.3f, worst %.3f)\n",
      kRequests, kBodySize, kInFlight, rounds, ostrel::bench::median(oursTimes),
      ostrel::bench::median(oursSwitches), ostrel::bench::median(curlTimes),
      ostrel::bench::median(curlSwitches), ostrel::bench::median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string side, url;
    int rounds = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string option = argv[i];
      if (option == "--side")
        side = argv[i + 1];
      else if (option == "--url")
        url = argv[i + 1];
      else if (option == "--rounds")
        rounds = std::stoi(argv[i + 1]);
    }
    if (side == "ours")
      return runOurs(url);
    return runHarness(rounds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_small_requests: %s\n", error.what());
    return 1;
  }
}
