// 10,000 requests held open at once: threads and peak memory of the URL loading system against
// libcurl alone running the same transfers in one multi handle, side by side in one run.
//
// A loopback server in this process (ostrel::fixtures::HoldingServer) listens on 400 host:ports
// (127.0.0.1 to 127.0.0.200, two ports each), so that 25 requests go to each and no per-host
// connection limit queues them. It answers every request with a head announcing 1 MiB, sends
// 1 KiB of it and holds the rest. Each
// side runs as a child process that starts all 10,000 requests and says "ready" once every one
// has had body bytes; the parent then reads the child's thread count from /proc, lets it exit,
// and takes its peak RSS from wait4. Sides alternate, round by round. A third side sends the same
// requests through `ostrel serve --binary` (the tool, which allocates with jemalloc), reading its
// events until every request has had body bytes; it is then killed, as the measurement is over.
//
//   bench_held_open [--requests N] [--rounds R] [--ostrel PATH]

#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <ostrel/net/url_session.h>
#include <ostrel/testserver/holding_server.h>
#include "process_runs.h"
#include "serve_client.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAddresses = 200;
constexpr int kPortsPerAddress = 2;
constexpr auto kReadyTimeout = 120s;

// The URLs of one run: request i goes to listener i modulo their number.
std::vector<std::string> readURLs(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> urls;
  for (std::string line; std::getline(in, line);)
    urls.push_back(line);
  return urls;
}

void sayReady() {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Waits for the parent to close our standard input, then ends at once: the measurement is over,
// and tearing down 10,000 transfers is not part of it.
[[noreturn]] void holdUntilInputEnds() {
  char c = 0;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);
}

// Counts the tasks that have had body bytes; says ready once all of them have.
class FirstBytes : public ostrel::net::URLSessionDelegate {
 public:
  explicit FirstBytes(size_t tasks) : seen_(tasks + 1), left_(tasks) {}

  void didReceiveData(const std::shared_ptr<ostrel::net::URLSession>&,
                      const std::shared_ptr<ostrel::net::URLSessionDataTask>& task,
                      std::vector<uint8_t> data) override {
    bytes_ += data.size();
    const uint64_t id = task->taskIdentifier();
    if (id < seen_.size() && !seen_[id].exchange(true) && left_.fetch_sub(1) == 1)
      sayReady();
  }
  void didCompleteWithError(const std::shared_ptr<ostrel::net::URLSession>&,
                            const std::shared_ptr<ostrel::net::URLSessionTask>&,
                            const std::optional<ostrel::net::Error>& error) override {
    std::fprintf(stderr, "a held request ended: %s\n",
                 error ? error->description().c_str() : "completed");
    _exit(1);
  }

 private:
  std::vector<std::atomic<bool>> seen_;
  std::atomic<size_t> left_;
  std::atomic<size_t> bytes_{0};
};

[[noreturn]] void runOurs(const std::vector<std::string>& urls) {
  auto delegate = std::make_shared<FirstBytes>(urls.size());
  auto session = ostrel::net::URLSession::make(
      ostrel::net::URLSessionConfiguration::defaultSessionConfiguration(), delegate);
  for (const auto& url : urls)
    session->dataTask(ostrel::net::URLRequest(*ostrel::net::URL::parse(url)))->resume();
  holdUntilInputEnds();
}

// libcurl alone: every transfer in one multi handle, run with curl_multi_poll.
struct CurlTransfer {
  size_t bytes = 0;
};

size_t countBytes(char*, size_t size, size_t count, void* transfer) {
  static_cast<CurlTransfer*>(transfer)->bytes += size * count;
  return size * count;
}

int runCurl(const std::vector<std::string>& urls) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  std::vector<CurlTransfer> transfers(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &countBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfers[i]);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      return 1;
  }
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK || running < static_cast<int>(urls.size()))
      return 1;  // a held request ended
    bool all = true;
    for (const auto& transfer : transfers)
      all = all && transfer.bytes > 0;
    if (all) {
      sayReady();
      holdUntilInputEnds();
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

// The child's thread count now, from /proc.
long threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:"))
      return std::stol(line.substr(8));
  }
  return -1;
}

struct Sample {
  double seconds = 0;  // fork to ready
  long threads = 0;
  double peakMiB = 0;
};

Sample runSide(const std::string& side, const std::string& urlFile,
               ostrel::fixtures::HoldingServer& server, size_t requests) {
  ostrel::bench::Child child = ostrel::bench::start(
      {ostrel::bench::selfPath(), "--side", side, "--urls", urlFile}, true, true);
  Sample sample;
  const std::string said = ostrel::bench::readLine(child, kReadyTimeout);
  sample.seconds =
      std::chrono::duration<double>(ostrel::bench::Clock::now() - child.started).count();
  sample.threads = threadsOf(child.pid);
  const bool held = server.waitForHeld(requests, 1s);
  const ostrel::bench::Finished finished = ostrel::bench::reap(child);
  if (said != "ready" || !held || finished.exitCode != 0)
    throw std::runtime_error(side + " did not hold every request open");
  sample.peakMiB = ostrel::bench::peakMiB(finished.usage);
  if (!server.waitForHeld(0, 30s))
    throw std::runtime_error("connections left open after " + side);
  return sample;
}

// The requests through `ostrel serve --binary`: written from a thread of their own while the events
// are read, until every request has had body bytes.
Sample runServeSide(const std::string& ostrel, const std::vector<std::string>& urls,
                    ostrel::fixtures::HoldingServer& server) {
  ostrel::bench::Child child = ostrel::bench::start({ostrel, "serve", "--binary"}, true, true);
  std::thread writer([&] {
    for (size_t i = 0; i < urls.size(); ++i) {
      if (!ostrel::bench::writeAll(child.input,
                                   ostrel::bench::requestFrame(std::to_string(i), urls[i])))
        return;
    }
  });
  ostrel::bench::EventReader reader(child.output);
  ostrel::bench::Event event;
  std::unordered_set<std::string> withBytes;
  bool ended = false;
  while (withBytes.size() < urls.size() && reader.next(event)) {
    if (event.method == "onData")
      withBytes.insert(event.key);
    ended = ended || event.final();
  }
  writer.join();
  Sample sample;
  sample.seconds =
      std::chrono::duration<double>(ostrel::bench::Clock::now() - child.started).count();
  sample.threads = threadsOf(child.pid);
  const bool held = server.waitForHeld(urls.size(), 1s);
  kill(child.pid, SIGKILL);
  const ostrel::bench::Finished finished = ostrel::bench::reap(child);
  if (withBytes.size() < urls.size() || ended || !held)
    throw std::runtime_error("ostrel serve did not hold every request open");
  sample.peakMiB = ostrel::bench::peakMiB(finished.usage);
  if (!server.waitForHeld(0, 30s))
    throw std::runtime_error("connections left open after ostrel serve");
  return sample;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int runHarness(size_t requests, int rounds, const std::string& ostrel) {
  raiseDescriptorLimit();
  std::vector<std::string> addresses;
  for (int a = 0; a < kAddresses; ++a) {
    for (int p = 0; p < kPortsPerAddress; ++p)
      addresses.push_back("127.0.0." + std::to_string(a + 1));
  }
  ostrel::fixtures::HoldingServer server(addresses);
  const auto& listeners = server.urls();
  const std::string urlFile = "/tmp/bench_held_open." + std::to_string(getpid()) + ".urls";
  {
    std::ofstream out(urlFile);
    for (size_t i = 0; i < requests; ++i)
      out << listeners[i % listeners.size()] << '\n';
  }
  const std::vector<std::string> urls = readURLs(urlFile);
  std::vector<double> ratios, serveRatios, servePeak, oursPeak, curlPeak, oursThreads, curlThreads,
      oursTime, curlTime;
  for (int round = 0; round < rounds; ++round) {
    const Sample curl = runSide("curl", urlFile, server, requests);
    const Sample ours = runSide("ours", urlFile, server, requests);
    const Sample serve = runServeSide(ostrel, urls, server);
    std::printf(
        "round %d: ours %ld threads %.1f MiB %.2f s | ostrel serve %ld threads %.1f MiB %.2f s | "
        "libcurl %ld threads %.1f MiB %.2f s\n",
        round + 1, ours.threads, ours.peakMiB, ours.seconds, serve.threads, serve.peakMiB,
        serve.seconds, curl.threads, curl.peakMiB, curl.seconds);
    ratios.push_back(ours.peakMiB / curl.peakMiB);
    serveRatios.push_back(serve.peakMiB / curl.peakMiB);
    servePeak.push_back(serve.peakMiB);
    oursPeak.push_back(ours.peakMiB);
    curlPeak.push_back(curl.peakMiB);
    oursThreads.push_back(static_cast<double>(ours.threads));
    curlThreads.push_back(static_cast<double>(curl.threads));
    oursTime.push_back(ours.seconds);
    curlTime.push_back(curl.seconds);
  }
  unlink(urlFile.c_str());
  std::printf(
      "%zu requests held open over %zu host:ports, medians of %d rounds:\n"
      "  ours    %.0f threads, peak RSS %.1f MiB, all held after %.2f s\n"
      "  libcurl %.0f threads, peak RSS %.1f MiB, all held after %.2f s\n"
      "  peak RSS ratio ours/libcurl %.3f (paired, median)\n"
      "  ostrel serve --binary: peak RSS %.1f MiB, ratio to libcurl %.3f (paired, median)\n",
      requests, listeners.size(), rounds, ostrel::bench::median(oursThreads),
      ostrel::bench::median(oursPeak), ostrel::bench::median(oursTime),
      ostrel::bench::median(curlThreads), ostrel::bench::median(curlPeak),
      ostrel::bench::median(curlTime), ostrel::bench::median(ratios),
      ostrel::bench::median(servePeak), ostrel::bench::median(serveRatios));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string side, urlFile;
    std::string ostrel = ostrel::bench::inBuildTree("tools/ostrel/ostrel");
    size_t requests = 10000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string option = argv[i];
      if (option == "--side")
        side = argv[i + 1];
      else if (option == "--urls")
        urlFile = argv[i + 1];
      else if (option == "--requests")
        requests = std::stoul(argv[i + 1]);
      else if (option == "--rounds")
        rounds = std::stoi(argv[i + 1]);
      else if (option == "--ostrel")
        ostrel = argv[i + 1];
    }
    if (side == "ours")
      runOurs(readURLs(urlFile));
    if (side == "curl")
      return runCurl(readURLs(urlFile));
    return runHarness(requests, rounds, ostrel);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_held_open: %s\n", error.what());
    return 1;
  }
}
