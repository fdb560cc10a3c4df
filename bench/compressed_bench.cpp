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
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/testserver/temp_directory.h>
#include "fixtures/nginx_runner.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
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

// A program started with posix_spawn; its standard error goes to a file that is shown when a run
// fails. Owns the read end of its output pipe and a pidfd through which its end is awaited.
class Child {
 public:
  // `pipeSize` (when not 0) is asked of the kernel for the output pipe.
  Child(std::vector<std::string> words, Output output, size_t pipeSize,
        const std::string& errorFile) {
    int pipeEnds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output == Output::pipe) {
      if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
      if (pipeSize > 0)
        ::fcntl(pipeEnds[0], F_SETPIPE_SZ, static_cast<int>(pipeSize));
      posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    const int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeEnds[1] >= 0)
      ::close(pipeEnds[1]);
    if (failed != 0)
      throw std::runtime_error("cannot start " + words[0]);
    output_ = pipeEnds[0];
    // glibc's <sys/pidfd.h> lacks C linkage for C++ callers; the system call itself does not.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0)
      throw std::runtime_error("pidfd_open");
  }
  ~Child() {
    if (pid_ > 0)
      finish(Clock::now());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int output() const { return output_; }

  struct End {
    bool exitedZero = false;
    long peakKiB = 0;
  };
  // Closes the output, waits for the child to end until `deadline` (then kills it) and reaps it.
  End finish(Clock::time_point deadline) {
    if (output_ >= 0)
      ::close(std::exchange(output_, -1));
    pollfd ended{pidfd_, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1)
      ::kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    ::close(pidfd_);
    pid_ = -1;
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, usage.ru_maxrss};
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int output_ = -1;
};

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
struct Run {
  double seconds = 0;
  bool ok = false;
  long peakKiB = 0;
};

class Runner {
 public:
  explicit Runner(const fixtures::TempDirectory& scratch)
      : errorFile_(scratch.file("stderr.txt")) {}

  Run run(const std::vector<std::string>& words, const Reader& reader, uint64_t expected) const {
    const auto begin = Clock::now();
    const auto deadline = begin + deadlineFor(reader, expected);
    // A fast reader takes a pipe as large as its pieces; a slow one keeps the kernel's default.
    const size_t pipeSize = reader.bytesPerSecond ? 0 : reader.piece;
    Child child(words, reader.output, pipeSize, errorFile_);
    std::optional<Taken> taken;
    if (reader.output == Output::pipe)
      taken = takeZeros(child.output(), reader.piece, reader.bytesPerSecond, deadline);
    const Child::End end = child.finish(deadline);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const bool whole = !taken || (taken->endSeen && taken->allZero && taken->bytes == expected);
    if (!end.exitedZero || !whole)
      report(words, taken);
    return {seconds, end.exitedZero && whole, end.peakKiB};
  }

 private:
  static Clock::duration deadlineFor(const Reader& reader, uint64_t expected) {
    if (!reader.bytesPerSecond)
      return kFastDeadline;
    const std::chrono::duration<double> paced(static_cast<double>(expected) /
                                              *reader.bytesPerSecond);
    return std::chrono::duration_cast<Clock::duration>(paced * 2) + kFastDeadline;
  }

  void report(const std::vector<std::string>& words, const std::optional<Taken>& taken) const {
    std::string line = "bench_compressed: FAILED:";
    for (const auto& word : words)
      line += " " + word;
    if (taken) {
      line += "; read " + std::to_string(taken->bytes) + " bytes" +
              (taken->allZero ? "" : ", not all zero") + (taken->endSeen ? "" : ", no end");
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::ifstream errors(errorFile_);
    for (std::string text; std::getline(errors, text);)
      std::fprintf(stderr, "  stderr: %s\n", text.c_str());
  }

  std::string errorFile_;
};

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
  std::vector<std::string> words{"sh", "-c", script, file.string()};
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run sh");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(file))
    throw std::runtime_error("could not make " + file.string() + " with " + compressor);
}

// Puts every body in the served directory: a link to its cached compressed file, or a sparse file
// of zeros for nginx to compress.
void placeBodies(const fixtures::NginxRunner& nginx, const fs::path& cache) {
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

// A case and its reference, measured one right after the other in every round.
struct Pair {
  std::string name;
  std::string reference;
  std::function<Run()> measure;
  std::function<Run()> measureReference;
  uint64_t decodedSize = 0;
  std::vector<double> ratios{};
  std::vector<double> seconds{};
  std::vector<double> referenceSeconds{};
  long peakKiB = 0;
  bool failed = false;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measureRound(Pair& pair, int round) {
  // Alternate which side goes first, so neither always meets a warm or a busy machine.
  const bool referenceFirst = round % 2 == 0;
  const Run first = referenceFirst ? pair.measureReference() : pair.measure();
  const Run second = referenceFirst ? pair.measure() : pair.measureReference();
  const Run& subject = referenceFirst ? second : first;
  const Run& reference = referenceFirst ? first : second;
  pair.failed = pair.failed || !subject.ok || !reference.ok;
  pair.ratios.push_back(subject.seconds / reference.seconds);
  pair.seconds.push_back(subject.seconds);
  pair.referenceSeconds.push_back(reference.seconds);
  pair.peakKiB = std::max(pair.peakKiB, subject.peakKiB);
}

void printRatio(const Pair& pair) {
  const double rate = static_cast<double>(pair.decodedSize) / static_cast<double>(kMiB);
  std::printf("ratio\t%s\t%s\t%.2f\t%.2f\t%.2f\t%.3f s (%.0f MiB/s) vs %.3f s (%.0f MiB/s)%s\n",
              pair.name.c_str(), pair.reference.c_str(), median(pair.ratios),
              *std::min_element(pair.ratios.begin(), pair.ratios.end()),
              *std::max_element(pair.ratios.begin(), pair.ratios.end()), median(pair.seconds),
              rate / median(pair.seconds), median(pair.referenceSeconds),
              rate / median(pair.referenceSeconds), pair.failed ? " (a run FAILED)" : "");
}

std::string besideSelf(const fs::path& relative) {
  const auto self = fs::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / relative).string();
}

struct Options {
  std::string ostrel = besideSelf("tools/ostrel/ostrel");
  fs::path cache = besideSelf("bench/compressed-inputs");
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
  fixtures::NginxRunner nginx({}, kServerDirectives);
  placeBodies(nginx, options.cache);
  fixtures::TempDirectory scratch;
  const Runner runner(scratch);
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
    auto measure = [&runner, size](const std::vector<std::string>& words, const Reader& reader) {
      return [&runner, words, reader, size] { return runner.run(words, reader, size); };
    };
    std::vector<Pair> pairs;
    pairs.push_back({body.name + ", ostrel get > /dev/null", "curl --compressed -o /dev/null",
                     measure(ostrel, devNull), measure(curlNull, devNull), size});
    pairs.push_back({body.name + ", ostrel get | reader checks every byte",
                     "curl --compressed | same reader", measure(ostrel, fast), measure(curl, fast),
                     size});
    for (int round = 0; round < options.rounds; ++round) {
      for (auto& pair : pairs)
        measureRound(pair, round);
    }
    for (const auto& pair : pairs) {
      printRatio(pair);
      allOk = allOk && !pair.failed;
    }
    std::printf("peak\tostrel get, %s, fast reader\t%ld\n", body.name.c_str(),
                std::max(pairs[0].peakKiB, pairs[1].peakKiB));
    for (const auto& [who, words] :
         {std::pair{"ostrel get", ostrel}, std::pair{"curl --compressed", curl}}) {
      const Run paced = runner.run(words, slow, size);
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
