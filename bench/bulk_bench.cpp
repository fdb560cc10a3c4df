// Bulk bodies from a sender that is never the limit: `ostrel get` and `ostrel serve --binary`
// against curl, each fetching one random body from bench_fast_sender on loopback, plain HTTP/1.1
// and TLS 1.3, in paired rounds whose order alternates. Every process is a child of this program
// and reaped with wait4, so each side's CPU (user + system) is its own: the sender's, the
// client's, and the reader's, which hashes every byte it gets and is checked against the body's
// hash. Then the peak memory of both serve modes feeding a reader slower than the network.
//
//   bench_bulk [--ostrel PATH] [--mib N] [--rounds R] [--only TEXT]
//
// Prints "ratio case reference median lowest highest note" lines (wall time, and host CPU per GiB)
// and "peak case KiB" lines. It runs itself as the reader (--read-bytes, --read-frames,
// --read-lines, the last two with --pause-us N). Nothing leaves 127.0.0.1.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/host/standard_codec.h>
#include <ostrel/testserver/certificates.h>
#include "process_runs.h"
#include "serve_client.h"

extern char** environ;

namespace {

using ostrel::bench::Clock;
using ostrel::host::EncodableMap;
using ostrel::host::EncodableValue;

constexpr double kGiB = double(uint64_t{1} << 30);

// A fast hash of a byte stream, the same however the stream is cut: four lanes of 64-bit words.
class StreamHash {
 public:
  void add(const uint8_t* bytes, size_t size) {
    bytes_ += size;
    if (carried_ > 0) {
      const size_t take = std::min(size, kBlock - carried_);
      std::memcpy(carry_ + carried_, bytes, take);
      carried_ += take;
      bytes += take;
      size -= take;
      if (carried_ < kBlock)
        return;
      block(carry_);
      carried_ = 0;
    }
    for (; size >= kBlock; bytes += kBlock, size -= kBlock)
      block(bytes);
    std::memcpy(carry_, bytes, size);
    carried_ = size;
  }
  uint64_t value() const {
    StreamHash last = *this;
    std::memset(last.carry_ + last.carried_, 0, kBlock - last.carried_);
    last.block(last.carry_);
    uint64_t h = bytes_;
    for (const uint64_t lane : last.lanes_)
      h = (h ^ lane) * kPrime + (h >> 29);
    return h;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kBlock = 32;
  static constexpr uint64_t kPrime = 0x9E3779B97F4A7C15u;
  void block(const uint8_t* at) {
    for (int i = 0; i < 4; ++i) {
      uint64_t word = 0;
      std::memcpy(&word, at + 8 * i, 8);
      const uint64_t mixed = (lanes_[i] ^ word) * kPrime;
      lanes_[i] = (mixed << 31) | (mixed >> 33);
    }
  }
  uint64_t lanes_[4] = {1, 2, 3, 4};
  uint8_t carry_[kBlock] = {};
  size_t carried_ = 0;
  uint64_t bytes_ = 0;
};

// ---- readers (this program run as a child, standard input from the client) ----

void report(const StreamHash& hash) {
  std::printf("%llu %016llx\n", static_cast<unsigned long long>(hash.bytes()),
              static_cast<unsigned long long>(hash.value()));
}

// Reads standard input to its end in reads of up to 4 MiB, resting `pause` after each, and hands
// each read to `take`.
template <typename Take>
void readToEnd(std::chrono::microseconds pause, Take take) {
  std::vector<uint8_t> buffer(size_t{4} << 20);
  for (ssize_t got; (got = ::read(0, buffer.data(), buffer.size())) > 0;) {
    take(buffer.data(), static_cast<size_t>(got));
    if (pause.count() > 0)
      std::this_thread::sleep_for(pause);
  }
}

// Hashes standard input to its end.
int readBytes() {
  StreamHash hash;
  readToEnd({}, [&hash](const uint8_t* bytes, size_t size) { hash.add(bytes, size); });
  report(hash);
  return 0;
}

// Decodes every frame of `serve --binary` as a user's program does (the codec copies each body
// chunk into its value) and hashes the bodies of the "onData" events, to the end of input.
int readFrames(std::chrono::microseconds pause) {
  ostrel::bench::FrameInput input(STDIN_FILENO, pause);
  StreamHash hash;
  uint8_t type = 0;
  std::span<const uint8_t> message;
  while (input.nextFrame(type, message)) {
    if (type != 1)
      continue;
    const auto call = ostrel::host::StandardMethodCodec::decodeMethodCall(message);
    const auto& event = std::get<ostrel::host::MethodCall>(call);
    if (event.method() == "onData") {
      const auto& arguments = std::get<EncodableMap>(event.arguments());
      const auto& data = std::get<std::vector<uint8_t>>(arguments.at(EncodableValue("data")));
      hash.add(data.data(), data.size());
    }
  }
  report(hash);
  return 0;
}

// Counts the bytes of `serve`'s JSON lines (it does not parse them), resting after each read.
int readLines(std::chrono::microseconds pause) {
  uint64_t total = 0;
  readToEnd(pause, [&total](const uint8_t*, size_t size) { total += size; });
  std::printf("%llu 0\n", static_cast<unsigned long long>(total));
  return 0;
}

// ---- the parent ----

int cloexecAbove(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 100);
  close(fd);
  if (moved < 0)
    throw std::runtime_error("fcntl failed");
  return moved;
}

// A random body of `size` bytes in memory, and its hash.
struct Body {
  int fd = -1;
  uint64_t size = 0;
  uint64_t hash = 0;
};

// Written through a small buffer, never mapped here: a child started by posix_spawn begins with
// this process's peak RSS as its own.
Body makeBody(uint64_t size) {
  Body body{cloexecAbove(memfd_create("bench-body", 0)), size, 0};
  std::vector<uint8_t> buffer(size_t{1} << 20);
  StreamHash hash;
  uint64_t state = 0x243F6A8885A308D3u;  // xorshift64*: random enough that nothing compresses
  for (uint64_t done = 0; done < size;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    for (size_t i = 0; i + 8 <= piece; i += 8) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      const uint64_t word = state * 0x2545F4914F6CDD1Du;
      std::memcpy(buffer.data() + i, &word, 8);
    }
    hash.add(buffer.data(), piece);
    if (::write(body.fd, buffer.data(), piece) != static_cast<ssize_t>(piece))
      throw std::runtime_error("cannot write the body");
    done += piece;
  }
  body.hash = hash.value();
  return body;
}

// A child with its standard input and output on the given descriptors (-1: /dev/null) and
// `extra` descriptors dup'ed to 3, 4, ...
pid_t spawn(const std::vector<std::string>& arguments, int input, int output,
            const std::vector<int>& extra = {}) {
  std::vector<char*> argv;
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0)
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0)
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (size_t i = 0; i < extra.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, extra[i], static_cast<int>(3 + i));
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0)
    throw std::runtime_error("cannot start " + arguments[0]);
  return pid;
}

void makePipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  ends[0] = cloexecAbove(ends[0]);
  ends[1] = cloexecAbove(ends[1]);
}

ostrel::bench::Finished reapPid(pid_t pid, Clock::time_point started) {
  ostrel::bench::Child child{pid, -1, -1, started};
  return ostrel::bench::reap(child);
}

double cpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What a client fetches and how it is read.
enum class Client { curl, ostrelGet, ostrelServe, ostrelServeJson };
enum class Reader { none, bytes, frames, lines };

struct Setup {
  std::string sender;
  std::string self;
  std::string ostrel;
  const Body* body = nullptr;
  const ostrel::fixtures::CertifiedKey* leaf = nullptr;  // null: plain HTTP
  std::string caFile;
};

// One run's figures.
struct Sample {
  double wall = 0;
  double client = 0;  // CPU seconds
  double reader = 0;
  double switches = 0;  // the client's context switches
  double sender = 0;
  long peakKiB = 0;
  bool ok = false;
};

// Starts the sender on a fresh listening socket; returns its pid and the URL, once it is ready.
std::pair<pid_t, std::string> startSender(const Setup& setup) {
  const int listening = cloexecAbove(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listening, 4) != 0 ||
      getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  int ready[2];
  makePipe(ready);
  std::vector<std::string> words{setup.sender, "3", "4"};
  if (setup.leaf) {
    words.push_back(setup.leaf->certificateFile);
    words.push_back(setup.leaf->privateKeyFile);
  }
  const pid_t pid = spawn(words, -1, ready[1], {setup.body->fd, listening});
  close(ready[1]);
  close(listening);
  char byte = 0;
  const bool started = ::read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!started)
    throw std::runtime_error("the sender did not start");
  const std::string scheme = setup.leaf ? "https" : "http";
  return {pid, scheme + "://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/body"};
}

std::vector<std::string> clientWords(const Setup& setup, Client client, Reader reader,
                                     const std::string& url) {
  switch (client) {
    case Client::curl:
    case Client::ostrelGet: {
      std::vector<std::string> words = client == Client::curl
                                           ? std::vector<std::string>{"curl", "-s", "--http1.1"}
                                           : std::vector<std::string>{setup.ostrel, "get"};
      if (setup.leaf)
        words.insert(words.end(), {"--cacert", setup.caFile});
      if (reader == Reader::none)
        words.insert(words.end(), {"-o", "/dev/null"});
      words.push_back(url);
      return words;
    }
    case Client::ostrelServe:
    case Client::ostrelServeJson: {
      std::vector<std::string> words{setup.ostrel, "serve"};
      if (client == Client::ostrelServe)
        words.push_back("--binary");
      if (setup.leaf)
        words.insert(words.end(), {"--cacert", setup.caFile});
      return words;
    }
  }
  return {};
}

std::string requestLine(const std::string& url) {
  return "{\"method\":\"request\",\"arguments\":{\"key\":\"bench\",\"url\":\"" + url +
         "\",\"method\":\"GET\"}}\n";
}

Sample runOnce(const Setup& setup, Client client, Reader reader,
               std::chrono::microseconds pause = {}) {
  const auto [sender, url] = startSender(setup);
  const bool serving = client == Client::ostrelServe || client == Client::ostrelServeJson;
  int request[2] = {-1, -1}, body[2] = {-1, -1}, result[2] = {-1, -1};
  if (serving)
    makePipe(request);
  if (reader != Reader::none) {
    makePipe(body);
    makePipe(result);
  }
  const auto started = Clock::now();
  const pid_t clientPid = spawn(clientWords(setup, client, reader, url), request[0], body[1]);
  pid_t readerPid = -1;
  if (reader != Reader::none) {
    std::vector<std::string> words{setup.self};
    words.push_back(reader == Reader::bytes    ? "--read-bytes"
                    : reader == Reader::frames ? "--read-frames"
                                               : "--read-lines");
    words.insert(words.end(), {"--pause-us", std::to_string(pause.count())});
    readerPid = spawn(words, body[0], result[1]);
  }
  for (int fd : {request[0], body[0], body[1], result[1]}) {
    if (fd >= 0)
      close(fd);
  }
  if (serving) {
    const auto frame = client == Client::ostrelServe ? ostrel::bench::requestFrame("bench", url)
                                                     : std::vector<uint8_t>();
    const std::string line = requestLine(url);
    const char* bytes =
        client == Client::ostrelServe ? reinterpret_cast<const char*>(frame.data()) : line.data();
    const size_t size = client == Client::ostrelServe ? frame.size() : line.size();
    const bool written = ::write(request[1], bytes, size) == static_cast<ssize_t>(size);
    close(request[1]);
    if (!written)
      throw std::runtime_error("cannot write the request");
  }
  std::string answer;
  if (reader != Reader::none) {
    char buffer[256];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;)
      answer.append(buffer, static_cast<size_t>(n));
    close(result[0]);
  }
  const auto clientEnd = reapPid(clientPid, started);
  Sample sample;
  sample.client = cpuSeconds(clientEnd.usage);
  sample.peakKiB = clientEnd.usage.ru_maxrss;
  sample.switches = double(ostrel::bench::contextSwitches(clientEnd.usage));
  sample.ok = clientEnd.exitCode == 0;
  if (readerPid > 0) {
    const auto readerEnd = reapPid(readerPid, started);
    sample.reader = cpuSeconds(readerEnd.usage);
    sample.ok = sample.ok && readerEnd.exitCode == 0;
  }
  sample.wall = std::chrono::duration<double>(Clock::now() - started).count();
  sample.sender = cpuSeconds(reapPid(sender, started).usage);
  if (reader == Reader::lines) {
    sample.ok = sample.ok && std::stoull(answer) >= setup.body->size / 3 * 4;
  } else if (reader != Reader::none) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%llu %016llx\n",
                  static_cast<unsigned long long>(setup.body->size),
                  static_cast<unsigned long long>(setup.body->hash));
    sample.ok = sample.ok && answer == expected;
  }
  return sample;
}

double median(std::vector<double> values) {
  return ostrel::bench::median(std::move(values));
}

// A case and its reference, measured one after the other in every round.
struct Case {
  std::string name;
  Client client;
  Reader reader;
  std::string reference;
  Client referenceClient;
  Reader referenceReader;
  std::vector<Sample> samples{};
  std::vector<Sample> references{};
};

void printRatio(const std::string& name, const std::string& reference, std::vector<double> ratios,
                const std::string& note, bool failed) {
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("ratio\t%s\t%s\t%.2f\t%.2f\t%.2f\t%s%s\n", name.c_str(), reference.c_str(),
              median(ratios), *low, *high, note.c_str(), failed ? " (a run FAILED)" : "");
}

void printCase(const Case& c, double gib) {
  std::vector<double> wall, cpu, clientCpu, referenceCpu, readerCpu, referenceReaderCpu, sender,
      referenceSender, seconds, referenceSeconds, switches, referenceSwitches;
  bool failed = false;
  for (size_t i = 0; i < c.samples.size(); ++i) {
    const Sample& s = c.samples[i];
    const Sample& r = c.references[i];
    failed = failed || !s.ok || !r.ok;
    wall.push_back(s.wall / r.wall);
    cpu.push_back(s.client / r.client);
    clientCpu.push_back(s.client / gib);
    referenceCpu.push_back(r.client / gib);
    readerCpu.push_back(s.reader / gib);
    switches.push_back(s.switches / gib);
    referenceSwitches.push_back(r.switches / gib);
    referenceReaderCpu.push_back(r.reader / gib);
    sender.push_back(s.sender / gib);
    referenceSender.push_back(r.sender / gib);
    seconds.push_back(s.wall);
    referenceSeconds.push_back(r.wall);
  }
  char note[512];
  std::snprintf(note, sizeof note, "%.3f s vs %.3f s; sender CPU %.3f / %.3f s per GiB",
                median(seconds), median(referenceSeconds), median(sender), median(referenceSender));
  printRatio(c.name + ", wall", c.reference, wall, note, failed);
  std::snprintf(note, sizeof note,
                "%.3f vs %.3f s per GiB; readers %.3f / %.3f s per GiB; context switches %.0f / "
                "%.0f per GiB",
                median(clientCpu), median(referenceCpu), median(readerCpu),
                median(referenceReaderCpu), median(switches), median(referenceSwitches));
  printRatio(c.name + ", client CPU", c.reference + " CPU", cpu, note, failed);
}

int run(int argc, char** argv) {
  Setup setup;
  setup.self = ostrel::bench::selfPath();
  setup.sender = ostrel::bench::inBuildTree("bench/bench_fast_sender");
  setup.ostrel = ostrel::bench::inBuildTree("tools/ostrel/ostrel");
  uint64_t mib = 1024;
  int rounds = 5;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--ostrel")
      setup.ostrel = argv[i + 1];
    if (option == "--mib")
      mib = std::stoull(argv[i + 1]);
    if (option == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    if (option == "--only")
      only = argv[i + 1];
  }
  const Body body = makeBody(mib << 20);
  setup.body = &body;
  const auto& certificates = ostrel::fixtures::TestCertificates::get();
  setup.caFile = certificates.ca.certificateFile;
  const double gib = double(body.size) / kGiB;
  std::fprintf(stderr, "bench_bulk: %llu MiB of random bytes from bench_fast_sender, %d rounds\n",
               static_cast<unsigned long long>(mib), rounds);

  for (const bool tls : {false, true}) {
    setup.leaf = tls ? &certificates.leaf : nullptr;
    const std::string scheme = tls ? "TLS 1.3" : "plain";
    const std::string size = std::to_string(mib) + " MiB " + scheme;
    std::vector<Case> cases = {
        {size + ", ostrel get -o /dev/null", Client::ostrelGet, Reader::none, "curl -o /dev/null",
         Client::curl, Reader::none},
        {size + ", ostrel get | hashing reader", Client::ostrelGet, Reader::bytes,
         "curl | hashing reader", Client::curl, Reader::bytes},
        {size + ", ostrel serve --binary, reader decodes + hashes", Client::ostrelServe,
         Reader::frames, "curl -o /dev/null", Client::curl, Reader::none},
        {size + ", ostrel serve --binary, reader decodes + hashes", Client::ostrelServe,
         Reader::frames, "curl | hashing reader", Client::curl, Reader::bytes},
    };
    std::erase_if(cases, [&](const Case& c) { return c.name.find(only) == std::string::npos; });
    for (int round = 0; round < rounds; ++round) {
      for (auto& c : cases) {
        auto measureCase = [&] { c.samples.push_back(runOnce(setup, c.client, c.reader)); };
        auto measureReference = [&] {
          c.references.push_back(runOnce(setup, c.referenceClient, c.referenceReader));
        };
        if (round % 2 == 0) {
          measureCase();
          measureReference();
        } else {
          measureReference();
          measureCase();
        }
      }
    }
    for (const auto& c : cases)
      printCase(c, gib);
  }
  if (!only.empty())
    return 0;
  setup.leaf = nullptr;
  // A reader that rests 5 ms after every read (of at most 4 MiB): slower than the network.
  const auto pause = std::chrono::microseconds(5000);
  const Sample binary = runOnce(setup, Client::ostrelServe, Reader::frames, pause);
  const Sample json = runOnce(setup, Client::ostrelServeJson, Reader::lines, pause);
  std::printf("peak\tbulk: ostrel serve --binary, slow reader (%.1f s%s)\t%ld\n", binary.wall,
              binary.ok ? "" : ", FAILED", binary.peakKiB);
  std::printf("peak\tbulk: ostrel serve JSON lines, slow reader (%.1f s%s)\t%ld\n", json.wall,
              json.ok ? "" : ", FAILED", json.peakKiB);
  return binary.ok && json.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 2) {
      const std::string mode = argv[1];
      auto pause = [&] { return std::chrono::microseconds(argc >= 4 ? std::stoll(argv[3]) : 0); };
      if (mode == "--read-bytes")
        return readBytes();
      if (mode == "--read-frames")
        return readFrames(pause());
      if (mode == "--read-lines")
        return readLines(pause());
    }
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_bulk: %s\n", error.what());
    return 1;
  }
}
