// Compressed bodies through `ostrel get`, against `curl --compressed` on the same loopback nginx:
// 1 GiB of zeros stored as gzip -9, br and zstd -19 and served with its Content-Encoding, and
// 256 MiB of zeros that nginx gzips as it sends them (level 1). Each body goes
//   - to /dev/null (ostrel's standard output, curl's -o), timed in paired, alternating rounds;
//   - into a reader in this program that takes every byte as fast as it can, counts them and
//     checks each is zero, for both programs, also paired;
//   - into the same reader slowed down to a fixed rate (64 KiB pieces), once per program, so that
//     the transfer spends most of its time paused by flow control.
// 1 GiB of zeros with no coding runs the same way, as the figure the others stand beside.
// Every run is timed from before its spawn to after its reap; the peak memory is the child's own
// (wait4's ru_maxrss). The compressed files are made once into a cache directory and kept.
//
//   bench_compressed [--ostrel PATH] [--cache DIR] [--rounds R] [--slow-mib-per-s N] [--only TEXT]
//
// Prints "ratio case reference median lowest highest note" lines (the case's time over its
// reference's in the same round) and "peak case KiB" lines. Nothing leaves 127.0.0.1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/nginx_runner.h"
#include "paired_rounds.h"
#include "process_runs.h"

namespace {

using ostrel::bench::Clock;
using ostrel::bench::Pair;
using ostrel::bench::Run;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr size_t kSlowPiece = 64 * 1024;
constexpr size_t kFastPiece = 1 << 20;
// Longest a fast run may take before it counts as failed (and its child is killed).
constexpr auto kFastDeadline = std::chrono::seconds(120);

// One body as nginx serves it.
struct Body {
  std::string name;        // the case's name in the report
  std::string path;        // below the server's root
  uint64_t decodedSize;    // bytes of zeros it decodes to
  std::string compressor;  // the command that made the stored file from zeros; empty for a plain
                           // file of zeros (which /live/ gzips as it is sent)
};

// nginx marks each stored file's folder with its coding; /live/ is gzipped as it is sent and
// /plain/ is sent as it is.
constexpr const char* kServerDirectives =
    "    location /gzip/ { add_header Content-Encoding gzip; }\n"
    "    location /br/ { add_header Content-Encoding br; }\n"
    "    location /zstd/ { add_header Content-Encoding zstd; }\n"
    "    location /live/ { gzip on; gzip_comp_level 1; gzip_min_length 0; gzip_types *; }\n";

std::vector<Body> bodies() {
  return {
      {"1 GiB zeros, gzip -9", "gzip/zeros", 1024 * kMiB, "gzip -9 -n -c"},
      {"1 GiB zeros, br", "br/zeros", 1024 * kMiB, "brotli -c"},
      {"1 GiB zeros, zstd -19", "zstd/zeros", 1024 * kMiB, "zstd -19 -q -c"},
      {"256 MiB zeros, nginx gzip on the fly", "live/zeros", 256 * kMiB, ""},
      // No coding at all: what the others' time and memory are beside.
      {"1 GiB zeros, no coding", "plain/zeros", 1024 * kMiB, ""},
  };
}

// What a child's standard output is connected to.
enum class Output { devNull, pipe };

// Waits for the child to end until `deadline`, and kills it when it has not.
void awaitEnd(pid_t pid, Clock::time_point deadline) {
  // glibc's <sys/pidfd.h> lacks C linkage for C++ callers; the system call itself does not.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{pidfd, POLLIN, 0};
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (pidfd < 0 || ::poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1)
    ::kill(pid, SIGKILL);
  if (pidfd >= 0)
    ::close(pidfd);
}

// What a reader took from a pipe.
struct Taken {
  uint64_t bytes = 0;
  bool allZero = true;
  bool endSeen = false;  // false when the deadline came first
};

// Reads `fd` to its end in pieces of `piece` bytes, counting them and checking each is zero. With
// a rate, it waits after each piece until the bytes so far are due at that rate.
Taken takeZeros(int fd, size_t piece, std::optional<double> bytesPerSecond,
                Clock::time_point deadline) {
  static const std::vector<uint8_t> zeros(kFastPiece, 0);
  std::vector<uint8_t> buffer(piece);
  Taken taken;
  const auto start = Clock::now();
  while (Clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&readable, 1, static_cast<int>(left.count())) != 1)
      continue;  // the deadline check ends the loop
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) {
      taken.endSeen = got == 0;
      return taken;
    }
    const auto n = static_cast<size_t>(got);
    taken.allZero = taken.allZero && std::memcmp(buffer.data(), zeros.data(), n) == 0;
    taken.bytes += n;
    if (bytesPerSecond) {
      const auto due =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                      static_cast<double>(taken.bytes) / *bytesPerSecond));
      std::this_thread::sleep_until(std::min(due, deadline));
    }
  }
  return taken;
}

// How one run's output is taken.
struct Reader {
  Output output;
  size_t piece = kFastPiece;
  std::optional<double> bytesPerSecond{};  // none: as fast as it can
};

// One timed run: seconds from before the spawn to after the reap, and what was checked.
Clock::duration deadlineFor(const Reader& reader, uint64_t expected) {
  if (!reader.bytesPerSecond)
    return kFastDeadline;
  const std::chrono::duration<double> paced(static_cast<double>(expected) / *reader.bytesPerSecond);
  return std::chrono::duration_cast<Clock::duration>(paced * 2) + kFastDeadline;
}

void reportFailure(const std::vector<std::string>& words, const ostrel::bench::Finished& end,
                   const std::optional<Taken>& taken) {
  std::string line = "bench_compressed: FAILED:";
  for (const auto& word : words)
    line += " " + word;
  line += "; exit " + std::to_string(end.exitCode);
  if (taken) {
    line += "; read " + std::to_string(taken->bytes) + " bytes" +
            (taken->allZero ? "" : ", not all zero") + (taken->endSeen ? "" : ", no end");
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Runs `words` once, its output taken by `reader`; ok when it exits 0 and, through a pipe, sent
// exactly `expected` zeros. The child's standard error is this program's.
Run runOnce(const std::vector<std::string>& words, const Reader& reader, uint64_t expected) {
  ostrel::bench::Child child = ostrel::bench::start(words, false, reader.output == Output::pipe);
  const auto deadline = child.started + deadlineFor(reader, expected);
  std::optional<Taken> taken;
  if (reader.output == Output::pipe) {
    // A fast reader takes a pipe as large as its pieces; a slow one keeps the kernel's default.
    if (!reader.bytesPerSecond)
      ::fcntl(child.output, F_SETPIPE_SZ, static_cast<int>(reader.piece));
    taken = takeZeros(child.output, reader.piece, reader.bytesPerSecond, deadline);
  }
  awaitEnd(child.pid, deadline);
  const ostrel::bench::Finished end = ostrel::bench::reap(child);
  const bool whole = !taken || (taken->endSeen && taken->allZero && taken->bytes == expected);
  const bool ok = end.exitCode == 0 && whole;
  if (!ok)
    reportFailure(words, end, taken);
  return {end.seconds, ok, end.usage.ru_maxrss};
}

// Runs `command` through sh with the target path as $0, writing a part file first so an
// interrupted run leaves no cached file behind.
void makeCached(const fs::path& file, uint64_t size, const std::string& compressor) {
  if (fs::exists(file))
    return;
  fs::create_directories(file.parent_path());
  std::fprintf(stderr, "bench_compressed: making %s (once; %s)\n", file.c_str(),
               compressor.c_str());
  const std::string script = "head -c " + std::to_string(size) + " /dev/zero | " + compressor +
                             " > \"$0.part\" && mv \"$0.part\" \"$0\"";
  if (ostrel::bench::runToEnd({"sh", "-c", script, file.string()}).exitCode != 0 ||
      !fs::exists(file))
    throw std::runtime_error("could not make " + file.string() + " with " + compressor);
}

// Puts every body in the served directory: a link to its cached compressed file, or a sparse file
// of zeros for nginx to compress.
void placeBodies(const ostrel::fixtures::NginxRunner& nginx, const fs::path& cache) {
  for (const auto& body : bodies()) {
    const fs::path served = nginx.root().file(body.path);
    fs::create_directories(served.parent_path());
    if (body.compressor.empty()) {
      const int fd = ::open(served.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(body.decodedSize)) != 0)
        throw std::runtime_error("cannot make " + served.string());
      ::close(fd);
      continue;
    }
    const fs::path cached = cache / body.path;
    makeCached(cached, body.decodedSize, body.compressor);
    fs::create_symlink(fs::absolute(cached), served);
  }
}

// The median times of a pair whose sides each take a body of `size` bytes, and their rates.
std::string timesAndRates(const Pair& pair, uint64_t size) {
  const double mib = static_cast<double>(size) / static_cast<double>(kMiB);
  const double seconds = ostrel::bench::median(pair.seconds);
  const double referenceSeconds = ostrel::bench::median(pair.referenceSeconds);
  char text[128];
  std::snprintf(text, sizeof text, "%.3f s (%.0f MiB/s) vs %.3f s (%.0f MiB/s)", seconds,
                mib / seconds, referenceSeconds, mib / referenceSeconds);
  return text;
}

struct Options {
  std::string ostrel = ostrel::bench::inBuildTree("tools/ostrel/ostrel");
  fs::path cache = ostrel::bench::inBuildTree("bench/compressed-inputs");
  int rounds = 5;
  double slowMiBPerSecond = 200;
  std::string only;  // run only the bodies whose name holds this
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--ostrel")
      options.ostrel = value;
    else if (option == "--cache")
      options.cache = value;
    else if (option == "--rounds")
      options.rounds = std::stoi(value);
    else if (option == "--slow-mib-per-s")
      options.slowMiBPerSecond = std::stod(value);
    else if (option == "--only")
      options.only = value;
    else
      throw std::runtime_error("unknown option " + option);
  }
  return options;
}

int run(const Options& options) {
  ostrel::fixtures::NginxRunner nginx({}, kServerDirectives);
  placeBodies(nginx, options.cache);
  const Reader devNull{Output::devNull};
  const Reader fast{Output::pipe};
  const Reader slow{Output::pipe, kSlowPiece, options.slowMiBPerSecond * static_cast<double>(kMiB)};
  std::fprintf(stderr, "bench_compressed: %d rounds; slow reader %.0f MiB/s; ostrel: %s\n",
               options.rounds, options.slowMiBPerSecond, options.ostrel.c_str());

  bool allOk = true;
  for (const auto& body : bodies()) {
    if (body.name.find(options.only) == std::string::npos)
      continue;
    const std::string url = nginx.url(body.path);
    const std::vector<std::string> ostrel{options.ostrel, "get", "-s", url};
    const std::vector<std::string> curl{"curl", "-s", "--compressed", url};
    std::vector<std::string> curlNull = curl;
    curlNull.insert(curlNull.end(), {"-o", "/dev/null"});
    const uint64_t size = body.decodedSize;
    auto measure = [size](const std::vector<std::string>& words, const Reader& reader) {
      return [words, reader, size] { return runOnce(words, reader, size); };
    };
    std::vector<Pair> pairs;
    pairs.push_back({body.name + ", ostrel get > /dev/null", "curl --compressed -o /dev/null",
                     measure(ostrel, devNull), measure(curlNull, devNull)});
    pairs.push_back({body.name + ", ostrel get | reader checks every byte",
                     "curl --compressed | same reader", measure(ostrel, fast),
                     measure(curl, fast)});
    for (int round = 0; round < options.rounds; ++round) {
      for (auto& pair : pairs)
        ostrel::bench::measureRound(pair, round);
    }
    for (const auto& pair : pairs) {
      ostrel::bench::printRatio(pair, timesAndRates(pair, size));
      allOk = allOk && !pair.failed;
    }
    std::printf("peak\tostrel get, %s, fast reader\t%ld\n", body.name.c_str(),
                std::max(pairs[0].peakKiB, pairs[1].peakKiB));
    for (const auto& [who, words] :
         {std::pair{"ostrel get", ostrel}, std::pair{"curl --compressed", curl}}) {
      const Run paced = runOnce(words, slow, size);
      allOk = allOk && paced.ok;
      std::printf("peak\t%s, %s, reader at %.0f MiB/s (%.1f s%s)\t%ld\n", who, body.name.c_str(),
                  options.slowMiBPerSecond, paced.seconds, paced.ok ? "" : ", FAILED",
                  paced.peakKiB);
    }
    std::fflush(stdout);
  }
  return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_compressed: %s\n", error.what());
    return 1;
  }
}
