// What each request costs through `ostrel serve --binary`, against a small libcurl program doing
// the same requests, both from nginx on loopback and both timed the same way: each side is a child
// process timed from before its fork to its reap, with its CPU and context switches from wait4.
//
//   sequential  500 x 1 KiB, the next request sent when the previous one's final event (or
//               transfer) has ended; latency per request p50 and p99 (ours: from writing the
//               request frame to reading its final event; libcurl: from adding the transfer to
//               its end, on one reused connection), and context switches per request
//   h2          HTTPS with HTTP/2, 1000 x 16 KiB, 100 in flight, with the connections each side
//               opened (counted in nginx's access log)
//   tls         HTTPS with HTTP/1.1 only, 1000 x 16 KiB, 64 in flight
//   plain       HTTP/1.1, 1000 x 16 KiB, 64 in flight
//
// Bodies are random bytes; both readers hash every byte of every body (SHA-256) and a run whose
// bodies do not all match fails. Each case reports both sides' CPU per request and nginx's CPU;
// where nginx's CPU is 90% of the wall time or more, the case says "sender-bound", and its wall
// time ratio says little of the clients. Sides alternate, round by round; ratios are per round.
//
//   bench_request_costs [--ostrel PATH] [--rounds R] [--only CASE]
//
// The libcurl side runs this program again in its child mode:
//   bench_request_costs --libcurl URL COUNT IN_FLIGHT HTTP2 CAFILE DIGEST SIZE
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/testserver/certificates.h>
#include "fixtures/nginx_runner.h"
#include "paired_rounds.h"
#include "process_runs.h"
#include "serve_client.h"

namespace {

using ostrel::bench::Clock;
using ostrel::fixtures::NginxRunner;

// SHA-256 of a byte stream, as hex.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void add(const void* data, std::size_t size) {
    EVP_DigestUpdate(context_.get(), data, size);
    size_ += size;
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), bytes.data(), &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
      text += pair;
    }
    return text;
  }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  std::size_t size_ = 0;
};

// A file of random bytes in nginx's directory, and the digest a reader must find.
struct Body {
  std::string name;
  std::size_t size = 0;
  std::string digest;
};

Body randomBody(const NginxRunner& nginx, const std::string& name, std::size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random());
  nginx.root().write(name, bytes);
  Digest digest;
  digest.add(bytes.data(), bytes.size());
  return {name, size, digest.hex()};
}

// CPU seconds nginx's master and workers have used so far, from /proc.
double serverCpuSeconds(const NginxRunner& nginx) {
  std::ifstream pidFile(nginx.root().file("nginx.pid"));
  std::string master;
  pidFile >> master;
  std::vector<std::string> pids{master};
  std::ifstream children("/proc/" + master + "/task/" + master + "/children");
  for (std::string pid; children >> pid;)
    pids.push_back(pid);
  double ticks = 0;
  for (const auto& pid : pids) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11 && fields >> field; ++i) {
    }
    double user = 0;
    double system = 0;
    fields >> user >> system;
    ticks += user + system;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The connections nginx accepted for the requests logged after line `from`.
int connectionsSince(const NginxRunner& nginx, std::size_t& from, int requests) {
  const auto log =
      nginx.waitForAccessLog(from + static_cast<std::size_t>(requests), std::chrono::seconds(5));
  std::set<std::string> connections;
  for (std::size_t i = from; i < log.size(); ++i)
    connections.insert(log[i].substr(log[i].find(' ') + 1));
  from = log.size();
  return static_cast<int>(connections.size());
}

// One run of one side.
struct SideRun {
  double seconds = 0;
  bool ok = false;
  rusage usage{};
  double serverCpu = 0;
  int connections = 0;
  std::vector<double> latencies;  // seconds, per request
};

// What a case asks of both sides.
struct Workload {
  std::string url;
  Body body;
  int count = 0;
  int inFlight = 1;
  bool http2 = false;
  std::string caFile;  // empty for plain HTTP
};

// Our side: `ostrel serve --binary`, the next request written as soon as one has ended.
SideRun runServe(const std::string& ostrel, const Workload& work) {
  std::vector<std::string> words{ostrel, "serve", "--binary"};
  if (!work.caFile.empty()) {
    words.push_back("--cacert");
    words.push_back(work.caFile);
  }
  ostrel::bench::Child serve = ostrel::bench::start(words, true, true);
  std::map<std::string, std::pair<Clock::time_point, Digest>> open;
  SideRun run;
  int sent = 0;
  bool allMatch = true;
  auto closeWhenAllSent = [&] {
    if (sent == work.count && serve.input >= 0)
      ::close(std::exchange(serve.input, -1));
  };
  auto sendOne = [&] {
    if (sent < work.count) {
      const std::string key = std::to_string(sent++);
      open.try_emplace(key, Clock::now(), Digest());
      ostrel::bench::writeAll(serve.input, ostrel::bench::requestFrame(key, work.url));
    }
    closeWhenAllSent();
  };
  for (int i = 0; i < work.inFlight; ++i)
    sendOne();
  closeWhenAllSent();
  ostrel::bench::EventReader reader(serve.output);
  ostrel::bench::Event event;
  int ended = 0;
  while (ended < work.count && reader.next(event)) {
    auto found = open.find(event.key);
    if (found == open.end())
      continue;
    auto& [started, digest] = found->second;
    if (event.method == "onData")
      digest.add(event.data.data(), event.data.size());
    if (!event.final())
      continue;
    run.latencies.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    allMatch = allMatch && event.method == "onComplete" && digest.size() == work.body.size &&
               digest.hex() == work.body.digest;
    open.erase(found);
    ++ended;
    sendOne();
  }
  const ostrel::bench::Finished finished = ostrel::bench::reap(serve);
  run.seconds = finished.seconds;
  run.usage = finished.usage;
  run.ok = finished.exitCode == 0 && allMatch && ended == work.count;
  return run;
}

// The reference: this program's libcurl mode.
SideRun runLibcurl(const Workload& work) {
  ostrel::bench::Child child = ostrel::bench::start(
      {ostrel::bench::selfPath(), "--libcurl", work.url, std::to_string(work.count),
       std::to_string(work.inFlight), work.http2 ? "1" : "0",
       work.caFile.empty() ? "-" : work.caFile, work.body.digest, std::to_string(work.body.size)},
      false, true);
  const std::string line = ostrel::bench::readLine(child, std::chrono::seconds(120));
  const ostrel::bench::Finished finished = ostrel::bench::reap(child);
  SideRun run;
  std::istringstream words(line);
  std::string ok;
  words >> ok;
  for (double latency; words >> latency;)
    run.latencies.push_back(latency);
  run.seconds = finished.seconds;
  run.usage = finished.usage;
  run.ok = finished.exitCode == 0 && ok == "ok" &&
           run.latencies.size() == static_cast<std::size_t>(work.count);
  return run;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// A case: both sides in paired rounds, then its lines.
class Case {
 public:
  Case(std::string name, std::string reference, Workload work, const NginxRunner& nginx,
       bool latency)
      : name_(std::move(name)),
        reference_(std::move(reference)),
        work_(std::move(work)),
        nginx_(nginx),
        latency_(latency) {}

  void runRound(const std::string& ostrel, int round) {
    const bool referenceFirst = round % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool reference = (side == 0) == referenceFirst;
      (reference ? references_ : ours_).push_back(measure(reference, ostrel));
    }
  }

  // Startup and shutdown alone, so that context switches per request leave them out.
  void measureBaselines(const std::string& ostrel) {
    Workload none = work_;
    none.count = 0;
    none.inFlight = 0;
    ourBaseline_ = ostrel::bench::contextSwitches(runServe(ostrel, none).usage);
    referenceBaseline_ = ostrel::bench::contextSwitches(runLibcurl(none).usage);
  }

  bool report() const {
    bool ok = true;
    for (std::size_t i = 0; i < ours_.size(); ++i)
      ok = ok && ours_[i].ok && references_[i].ok;
    if (latency_) {
      printPair("p50 per request", 0.5, ok);
      printPair("p99 per request", 0.99, ok);
    } else {
      printPair("", -1, ok);
    }
    return ok;
  }

 private:
  SideRun measure(bool reference, const std::string& ostrel) {
    const double serverBefore = serverCpuSeconds(nginx_);
    SideRun run = reference ? runLibcurl(work_) : runServe(ostrel, work_);
    run.serverCpu = serverCpuSeconds(nginx_) - serverBefore;
    run.connections = connectionsSince(nginx_, logLines_, work_.count);
    return run;
  }

  // The pair's ratio line: of percentile `fraction` of the latencies, or of the wall time when
  // negative.
  void printPair(const std::string& what, double fraction, bool ok) const {
    ostrel::bench::Pair pair{name_ + (what.empty() ? "" : ", " + what), reference_, {}, {}};
    pair.failed = !ok;
    std::vector<double> ourCpu, referenceCpu, ourSwitches, referenceSwitches, ourConnections,
        referenceConnections;
    bool senderBound = false;
    const double count = work_.count;
    for (std::size_t i = 0; i < ours_.size(); ++i) {
      const SideRun& our = ours_[i];
      const SideRun& ref = references_[i];
      const double a = fraction < 0 ? our.seconds : percentile(our.latencies, fraction);
      const double b = fraction < 0 ? ref.seconds : percentile(ref.latencies, fraction);
      pair.ratios.push_back(a / b);
      pair.seconds.push_back(a);
      pair.referenceSeconds.push_back(b);
      ourCpu.push_back(cpuSeconds(our.usage) / count);
      referenceCpu.push_back(cpuSeconds(ref.usage) / count);
      ourSwitches.push_back(
          static_cast<double>(ostrel::bench::contextSwitches(our.usage) - ourBaseline_) / count);
      referenceSwitches.push_back(
          static_cast<double>(ostrel::bench::contextSwitches(ref.usage) - referenceBaseline_) /
          count);
      ourConnections.push_back(our.connections);
      referenceConnections.push_back(ref.connections);
      senderBound =
          senderBound || our.serverCpu >= 0.9 * our.seconds || ref.serverCpu >= 0.9 * ref.seconds;
    }
    double serverShare = 0;
    for (std::size_t i = 0; i < ours_.size(); ++i)
      serverShare = std::max(serverShare, ours_[i].serverCpu / ours_[i].seconds);
    using ostrel::bench::median;
    char note[512];
    std::snprintf(
        note, sizeof note,
        "%s %.0f us vs %.0f us; CPU/request %.0f us vs %.0f us; context switches/request %.2f vs "
        "%.2f; connections %.0f vs %.0f; nginx CPU up to %.0f%% of wall%s",
        fraction < 0 ? "wall" : what.c_str(), median(pair.seconds) * 1e6,
        median(pair.referenceSeconds) * 1e6, median(ourCpu) * 1e6, median(referenceCpu) * 1e6,
        median(ourSwitches), median(referenceSwitches), median(ourConnections),
        median(referenceConnections), serverShare * 100, senderBound ? "; sender-bound" : "");
    ostrel::bench::printRatio(pair, note);
  }

  std::string name_;
  std::string reference_;
  Workload work_;
  const NginxRunner& nginx_;
  bool latency_;
  std::size_t logLines_ = 0;
  long ourBaseline_ = 0;
  long referenceBaseline_ = 0;
  std::vector<SideRun> ours_;
  std::vector<SideRun> references_;
};

// The child mode: COUNT GETs of URL, IN_FLIGHT at a time in one multi handle (HTTP/2 streams
// wait for a connection to multiplex on, as curl --parallel does), each body hashed. Prints "ok"
// or "failed" and each request's seconds, on one line.
struct Transfer {
  CURL* easy = nullptr;
  Digest digest;
  Clock::time_point started;
};

size_t hashBody(char* data, size_t size, size_t count, void* transfer) {
  static_cast<Transfer*>(transfer)->digest.add(data, size * count);
  return size * count;
}

int runLibcurlChild(char** argv) {
  const std::string url = argv[2];
  const int count = std::stoi(argv[3]);
  const int inFlight = std::stoi(argv[4]);
  const bool http2 = std::string(argv[5]) == "1";
  const std::string caFile = argv[6];
  const std::string digest = argv[7];
  const std::size_t size = std::stoul(argv[8]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Transfer>> transfers;
  std::vector<double> latencies;
  bool allMatch = true;
  int started = 0;
  int running = 0;
  auto startOne = [&] {
    auto transfer = std::make_unique<Transfer>();
    transfer->easy = curl_easy_init();
    curl_easy_setopt(transfer->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(transfer->easy, CURLOPT_WRITEFUNCTION, &hashBody);
    curl_easy_setopt(transfer->easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(transfer->easy, CURLOPT_HTTP_VERSION,
                     http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(transfer->easy, CURLOPT_PIPEWAIT, http2 ? 1L : 0L);
    if (caFile != "-")
      curl_easy_setopt(transfer->easy, CURLOPT_CAINFO, caFile.c_str());
    transfer->started = Clock::now();
    curl_multi_add_handle(multi, transfer->easy);
    transfers.push_back(std::move(transfer));
    ++started;
    ++running;
  };
  while (static_cast<int>(latencies.size()) < count) {
    while (running < inFlight && started < count)
      startOne();
    int active = 0;
    curl_multi_perform(multi, &active);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      latencies.push_back(std::chrono::duration<double>(Clock::now() - transfer->started).count());
      allMatch = allMatch && message->data.result == CURLE_OK && transfer->digest.size() == size &&
                 transfer->digest.hex() == digest;
      curl_multi_remove_handle(multi, transfer->easy);
      curl_easy_cleanup(transfer->easy);
      transfer->easy = nullptr;
      --running;
    }
    const bool done = static_cast<int>(latencies.size()) == count;
    if (done || (running < inFlight && started < count))
      continue;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  std::string line = allMatch ? "ok" : "failed";
  for (double latency : latencies) {
    char text[32];
    std::snprintf(text, sizeof text, " %.7f", latency);
    line += text;
  }
  std::printf("%s\n", line.c_str());
  curl_multi_cleanup(multi);
  return 0;
}

int run(int argc, char** argv) {
  std::string ostrel = ostrel::bench::inBuildTree("tools/ostrel/ostrel");
  int rounds = 5;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--ostrel")
      ostrel = argv[i + 1];
    if (option == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    if (option == "--only")
      only = argv[i + 1];
  }
  const auto& certificates = ostrel::fixtures::TestCertificates::get();
  const std::string& caFile = certificates.ca.certificateFile;
  const NginxRunner plain(
      {.certificateFile = "", .privateKeyFile = "", .logProtocols = true, .logConnections = true});
  const NginxRunner h2({.certificateFile = certificates.leaf.certificateFile,
                        .privateKeyFile = certificates.leaf.privateKeyFile,
                        .logProtocols = true,
                        .logConnections = true});
  const NginxRunner h1({.certificateFile = certificates.leaf.certificateFile,
                        .privateKeyFile = certificates.leaf.privateKeyFile,
                        .http2 = false,
                        .logProtocols = true,
                        .logConnections = true});
  const Body small = randomBody(plain, "small", 1024);
  const Body plainBody = randomBody(plain, "body", 16384);
  const Body h2Body = randomBody(h2, "body", 16384);
  const Body h1Body = randomBody(h1, "body", 16384);

  std::vector<Case> cases;
  auto add = [&](const std::string& key, Case made) {
    if (only.empty() || key == only)
      cases.push_back(std::move(made));
  };
  add("sequential", Case("sequential 500 x 1 KiB, ostrel serve --binary", "libcurl, one connection",
                         {plain.url("small"), small, 500, 1, false, ""}, plain, true));
  add("h2", Case("HTTP/2 over TLS 1000 x 16 KiB, 100 in flight, ostrel serve --binary",
                 "libcurl multi, PIPEWAIT", {h2.url("body"), h2Body, 1000, 100, true, caFile}, h2,
                 false));
  add("tls", Case("HTTP/1.1 over TLS 1000 x 16 KiB, 64 in flight, ostrel serve --binary",
                  "libcurl multi", {h1.url("body"), h1Body, 1000, 64, false, caFile}, h1, false));
  add("plain",
      Case("plain HTTP/1.1 1000 x 16 KiB, 64 in flight, ostrel serve --binary", "libcurl multi",
           {plain.url("body"), plainBody, 1000, 64, false, ""}, plain, false));
  std::fprintf(stderr, "bench_request_costs: %d rounds; ostrel: %s\n", rounds, ostrel.c_str());
  for (auto& made : cases)
    made.measureBaselines(ostrel);
  for (int round = 0; round < rounds; ++round) {
    for (auto& made : cases)
      made.runRound(ostrel, round);
  }
  bool ok = true;
  for (const auto& made : cases)
    ok = made.report() && ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 9 && std::string(argv[1]) == "--libcurl")
      return runLibcurlChild(argv);
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_request_costs: %s\n", error.what());
    return 1;
  }
}
