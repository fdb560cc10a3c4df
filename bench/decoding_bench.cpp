// A body that compresses well, through `ostrel get` into /dev/null, beside curl --compressed
// fetching the same URL in the same run: time from spawn to reap, and the child's peak memory.
//
//   bench_decoding [--ostrel PATH] [--mib N] [--runs R]
//
// The server is an in-process loopback fixture serving N MiB of zeros (default 1024) encoded
// once, ahead of the runs, as gzip -9, br (quality 9) and zstd -19; nothing leaves 127.0.0.1.
#include <brotli/encode.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/testserver/fixture_server.h>
#include "process_runs.h"

// Encodes a body of zeros three ways in memory, then measures client processes that fetch and
// decode it. The three encoder functions finish before the server exists, so their cost never
// falls inside a timed run. main registers a route for each coding and calls run for one client
// process at a time, alternating the two clients round by round. It prints medians of time, maxima
// of memory and ratios paired by round, then does one more run per coding whose output drains
// slowly through a pipe. A client run with a non-zero exit code ends the program with 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// One MiB, so each encoder loop feeds exactly as many blocks as its `mib` argument says.
constexpr std::size_t kBlock = std::size_t{1} << 20;

std::string gzipZeros(std::size_t mib) {
  // The 16 added to the window bits asks zlib for a gzip header and trailer instead of the zlib
  // wrapper.
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  const std::vector<unsigned char> zeros(kBlock, 0);
  std::string out;
  std::vector<unsigned char> buffer(kBlock);
  // One pass more than there are blocks: with `mib` 2, passes 0 and 1 feed a block each, and pass
  // 2 feeds nothing and finishes the stream.
  for (std::size_t i = 0; i <= mib; ++i) {
    const bool last = i == mib;
    stream.next_in = const_cast<unsigned char*>(zeros.data());
    stream.avail_in = last ? 0 : static_cast<uInt>(kBlock);
    // A completely filled buffer may mean that more output is pending, so deflate is called again
    // until it leaves room.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

std::string zstdZeros(std::size_t mib) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
  const std::vector<char> zeros(kBlock, 0);
  std::string out;
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  for (std::size_t i = 0; i <= mib; ++i) {
    const bool last = i == mib;
    ZSTD_inBuffer in{zeros.data(), last ? 0 : kBlock, 0};
    std::size_t left = 0;
    // While feeding, the loop ends when the block is consumed, and output may stay inside the
    // context. On the last pass the input is empty, so the end is told by `left`, which reaches 0
    // once the frame is fully flushed.
    do {
      ZSTD_outBuffer target{buffer.data(), buffer.size(), 0};
      left = ZSTD_compressStream2(context, &target, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left))
        throw std::runtime_error(ZSTD_getErrorName(left));
      out.append(buffer.data(), target.pos);
    } while (last ? left != 0 : in.pos < in.size);
  }
  ZSTD_freeCCtx(context);
  return out;
}

// Quality 9: 11 takes minutes on a gibibyte.
std::string brotliZeros(std::size_t mib) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 9);
  // A 16 MiB window, the largest that standard brotli allows.
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 24);
  const std::vector<uint8_t> zeros(kBlock, 0);
  std::string out;
  for (std::size_t i = 0; i <= mib; ++i) {
    const bool last = i == mib;
    std::size_t availableIn = last ? 0 : kBlock;
    const uint8_t* nextIn = zeros.data();
    const auto operation = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    do {
      // With no output space offered, the encoder keeps its output in its own buffer and
      // BrotliEncoderTakeOutput hands out a pointer to it. That pointer holds only until the next
      // encoder call, so the bytes are appended at once.
      std::size_t availableOut = 0;
      uint8_t* nextOut = nullptr;
      if (!BrotliEncoderCompressStream(state, operation, &availableIn, &nextIn, &availableOut,
                                       &nextOut, nullptr)) {
        throw std::runtime_error("BrotliEncoderCompressStream");
      }
      std::size_t size = 0;
      const uint8_t* output = BrotliEncoderTakeOutput(state, &size);
      out.append(reinterpret_cast<const char*>(output), size);
    } while (availableIn > 0 || BrotliEncoderHasMoreOutput(state) ||
             (last && !BrotliEncoderIsFinished(state)));
  }
  BrotliEncoderDestroyInstance(state);
  return out;
}

// Reads everything from `fd` at about 128 MB/s, slower than the body decodes.
void readSlowly(int fd) {
  std::vector<char> buffer(std::size_t{128} << 10);
  while (::read(fd, buffer.data(), buffer.size()) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct Run {
  double seconds = 0;
  // Set to -1 when the report of time does not begin with a number.
  long peakKiB = 0;
  int exitCode = -1;
};

// Spawns `words` under /usr/bin/time with standard output on /dev/null and reaps it; timed from
// spawn to reap. The peak memory is what time reports for its own child: wait4's figure for a
// child spawned from this process counts this process's pages too (the kernel keeps the larger
// of the two at exec), which bench::reap's would.
Run run(std::vector<std::string> command, bool slowReader = false) {
  char peakFile[] = "/tmp/bench-decoding-XXXXXX";
  const int peakFd = ::mkstemp(peakFile);
  if (peakFd < 0)
    throw std::runtime_error("mkstemp");
  ::close(peakFd);
  // Built after mkstemp, which writes the final name into `peakFile` in place; each word is a
  // copy.
  std::vector<std::string> words = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
  words.insert(words.end(), command.begin(), command.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeEnds[2] = {-1, -1};
  if (slowReader) {
    // The child keeps only the copy on descriptor 1, since dup2 does not carry the close-on-exec
    // flag over. Both original ends close at exec.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2");
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // These pointers lead into the strings of `words`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  // This reports only whether time itself started. A command that time cannot find shows as a
  // non-zero exit code instead.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + words[0]);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the read would never see the end of
  // the pipe. Reading comes before waitpid because a child blocked on a full pipe would never
  // exit.
  if (slowReader) {
    ::close(pipeEnds[1]);
    readSlowly(pipeEnds[0]);
    ::close(pipeEnds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A death by signal is mapped as shells do: signal 9 gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (FILE* peak = std::fopen(peakFile, "r")) {
    if (std::fscanf(peak, "%ld", &result.peakKiB) != 1)
      result.peakKiB = -1;
    std::fclose(peak);
  }
  ::unlink(peakFile);
  return result;
}

// Takes a copy, so the caller's values keep their round order, which the paired ratios need. An
// even count gives the upper middle value: of four, the third.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Two steps up from the program's own path: build/x/bench/bench_decoding leads to
  // build/x/tools/ostrel/ostrel.
  std::string ostrel =
      (std::filesystem::path(bench::selfPath()).parent_path().parent_path() / "tools/ostrel/ostrel")
          .string();
  std::size_t mib = 1024;
  int runs = 5;
  // Options come in pairs; an unknown one is skipped with its value, and a last one without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--ostrel") {
      ostrel = argv[i + 1];
    } else if (option == "--mib") {
      mib = std::stoul(argv[i + 1]);
    } else if (option == "--runs") {
      runs = std::stoi(argv[i + 1]);
    }
  }
  struct Body {
    const char* coding;
    std::string bytes;
  };
  const Body bodies[] = {
      {"gzip", gzipZeros(mib)}, {"br", brotliZeros(mib)}, {"zstd", zstdZeros(mib)}};
  // Declared after `bodies` so that it is destroyed first: the handlers hold references to the
  // array's elements.
  fixtures::FixtureServer server;
  for (const auto& body : bodies) {
    server.server().Get("/zeros." + std::string(body.coding),
                        [&body](const httplib::Request&, httplib::Response& res) {
                          res.set_header("Content-Encoding", body.coding);
                          res.set_content(body.bytes, "application/octet-stream");
                        });
  }
  std::printf("%zu MiB of zeros; spawn to reap, median of %d alternating rounds\n", mib, runs);
  std::printf("%-6s %10s %10s %8s %12s %12s\n", "coding", "ostrel s", "curl s", "ratio",
              "ostrel MiB", "curl MiB");
  for (const auto& body : bodies) {
    const std::string url = server.url("/zeros." + std::string(body.coding));
    std::vector<double> ours, theirs;
    long ourPeak = 0, theirPeak = 0;
    for (int round = 0; round < runs; ++round) {
      const Run a = run({ostrel, "get", "-s", "-o", "/dev/null", url});
      const Run b = run({"curl", "-s", "--compressed", "-o", "/dev/null", url});
      if (a.exitCode != 0 || b.exitCode != 0) {
        std::fprintf(stderr, "a run failed: ostrel %d, curl %d\n", a.exitCode, b.exitCode);
        return 1;
      }
      ours.push_back(a.seconds);
      theirs.push_back(b.seconds);
      ourPeak = std::max(ourPeak, a.peakKiB);
      theirPeak = std::max(theirPeak, b.peakKiB);
    }
    const double ourTime = median(ours), theirTime = median(theirs);
    std::printf("%-6s %10.3f %10.3f %8.2f %12.1f %12.1f\n", body.coding, ourTime, theirTime,
                ourTime / theirTime, static_cast<double>(ourPeak) / 1024,
                static_cast<double>(theirPeak) / 1024);
    // Each round's two runs are compared with each other, unlike the table's ratio of medians.
    // With ours 2, 3, 4 and theirs 1, 3, 2, the table gives 3 / 2 = 1.5, while the paired ratios
    // 2, 1, 2 have median 2.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i)
      ratios.push_back(ours[i] / theirs[i]);
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    const std::string name =
        "ostrel get, " + std::to_string(mib) + " MiB of zeros as " + body.coding;
    std::printf("ratio\t%s\tcurl --compressed\t%.2f\t%.2f\t%.2f\n", name.c_str(), median(ratios),
                *lowest, *highest);
    std::printf("peak\t%s\t%ld\n", name.c_str(), ourPeak);
    // Without -o the body goes to standard output, here the pipe. Only the peak is reported, as
    // the reader sets the pace.
    const Run slow = run({ostrel, "get", "-s", url}, true);
    if (slow.exitCode != 0) {
      std::fprintf(stderr, "the run into a slow reader failed: %d\n", slow.exitCode);
      return 1;
    }
    std::printf("peak\t%s, into a reader at 128 MB/s\t%ld\n", name.c_str(), slow.peakKiB);
  }
  return 0;
}
