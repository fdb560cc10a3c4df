// End-to-end: `ostrel serve` and `ostrel download` against curl on the same loopback nginx, in
// paired, alternating rounds. Every run is timed from before its fork to after its reap, and the
// reader of `ostrel serve` is this program doing what a user's program does: it decodes every
// frame, or reads every line (and, in one case, parses it and decodes its base64).
//
//   bench_serve [--ostrel PATH] [--mib N] [--rounds R] [--only TEXT]
//
// Prints one tab-separated line per pair, "ratio case reference median lowest highest times" (the
// ratio of the case's time to its reference's in the same round; then the median times), and "peak
// case KiB" for the peak memory of the host feeding a reader that is slower than the network.
// Nothing leaves 127.0.0.1.
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/host/standard_codec.h>
#include <ostrel/testserver/temp_directory.h>
#include "fixtures/nginx_runner.h"
#include "paired_rounds.h"
#include "process_runs.h"
#include "serve_client.h"
#include "served_files.h"

namespace {

using ostrel::bench::Pair;
using ostrel::bench::Run;
using ostrel::host::EncodableMap;
using ostrel::host::EncodableValue;

constexpr int kSmallRequests = 2000;
constexpr int kSmallInFlight = 64;

void closeInput(ostrel::bench::Child& child) {
  if (child.input >= 0)
    ::close(std::exchange(child.input, -1));
}

std::vector<uint8_t> requestLine(const std::string& url) {
  const std::string line =
      nlohmann::json{{"method", "request"},
                     {"arguments", {{"key", "bench"}, {"url", url}, {"method", "GET"}}}}
          .dump() +
      "\n";
  return {line.begin(), line.end()};
}

// What a reader got: body bytes, and the requests that ended.
struct Read {
  uint64_t body = 0;
  int ended = 0;
};

// Decodes every frame until `requests` requests have ended; `onEnd` runs after each end.
Read readFrames(ostrel::bench::FrameInput& reader, int requests,
                const std::function<void()>& onEnd) {
  Read read;
  uint8_t type = 0;
  std::span<const uint8_t> message;
  while (read.ended < requests && reader.nextFrame(type, message)) {
    if (type != 1)
      continue;
    auto decoded = ostrel::host::StandardMethodCodec::decodeMethodCall(message);
    const auto& event = std::get<ostrel::host::MethodCall>(decoded);
    const auto& arguments = std::get<EncodableMap>(event.arguments());
    if (event.method() == "onData") {
      read.body += std::get<std::vector<uint8_t>>(arguments.at(EncodableValue("data"))).size();
    } else if (event.method() == "onComplete" || event.method() == "onError") {
      ++read.ended;
      if (onEnd)
        onEnd();
    }
  }
  return read;
}

// Parses every line until the final event, decoding the base64 of each body chunk.
Read parseJsonLines(ostrel::bench::FrameInput& reader) {
  Read read;
  std::vector<unsigned char> bytes;
  std::string_view line;
  while (read.ended == 0 && reader.line(line)) {
    const auto parsed = nlohmann::json::parse(line);
    const auto method = parsed.value("method", "");
    if (method == "onData") {
      const auto& text = parsed["arguments"]["data"]["$uint8"].get_ref<const std::string&>();
      bytes.resize(text.size() / 4 * 3);
      const int n =
          EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
      // EVP_DecodeBlock counts the padding as zero bytes.
      const auto padding =
          std::count(text.end() - std::min<std::ptrdiff_t>(2, std::ssize(text)), text.end(), '=');
      read.body += static_cast<uint64_t>(n - padding);
    } else if (method == "onComplete" || method == "onError") {
      ++read.ended;
    }
  }
  return read;
}

Run timeProgram(const std::vector<std::string>& words) {
  const ostrel::bench::Finished finished = ostrel::bench::runToEnd(words);
  return {finished.seconds, finished.exitCode == 0, finished.usage.ru_maxrss};
}

enum class Reading { decodeFrames, dropLines, parseLines };

Run timeServe(const std::string& ostrel, const std::string& url, uint64_t size, Reading reading,
              std::chrono::microseconds pause = {}) {
  const bool binary = reading == Reading::decodeFrames;
  std::vector<std::string> words{ostrel, "serve"};
  if (binary)
    words.push_back("--binary");
  ostrel::bench::Child serve = ostrel::bench::start(words, true, true);
  ostrel::bench::writeAll(serve.input,
                          binary ? ostrel::bench::requestFrame("bench", url) : requestLine(url));
  closeInput(serve);
  ostrel::bench::FrameInput reader(serve.output, pause);
  uint64_t body = 0;
  if (reading == Reading::decodeFrames)
    body = readFrames(reader, 1, nullptr).body;
  if (reading == Reading::parseLines)
    body = parseJsonLines(reader).body;
  const uint64_t rest = reader.drain();
  const ostrel::bench::Finished finished = ostrel::bench::reap(serve);
  // A reader that drops lines checks only that about the base64 of the body arrived.
  const bool whole = reading == Reading::dropLines ? rest >= size / 3 * 4 : body == size;
  return {finished.seconds, finished.exitCode == 0 && whole, finished.usage.ru_maxrss};
}

// kSmallRequests requests through serve --binary, kSmallInFlight at a time: the next request is
// written when the reader has seen one end.
Run timeServeSmall(const std::string& ostrel, const std::string& url) {
  ostrel::bench::Child serve = ostrel::bench::start({ostrel, "serve", "--binary"}, true, true);
  int sent = 0;
  auto sendOne = [&] {
    if (sent < kSmallRequests) {
      ostrel::bench::writeAll(serve.input,
                              ostrel::bench::requestFrame(std::to_string(sent++), url));
    }
    if (sent == kSmallRequests)
      closeInput(serve);
  };
  for (int i = 0; i < kSmallInFlight; ++i)
    sendOne();
  ostrel::bench::FrameInput reader(serve.output);
  const Read read = readFrames(reader, kSmallRequests, sendOne);
  reader.drain();
  const ostrel::bench::Finished finished = ostrel::bench::reap(serve);
  return {finished.seconds,
          finished.exitCode == 0 && read.ended == kSmallRequests &&
              read.body == uint64_t{kSmallRequests} * 1024,
          finished.usage.ru_maxrss};
}

int run(int argc, char** argv) {
  std::string ostrel = ostrel::bench::inBuildTree("tools/ostrel/ostrel");
  uint64_t mib = 1024;
  int rounds = 5;
  std::string only;  // run only the pairs whose name holds this, and no memory runs
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--ostrel")
      ostrel = argv[i + 1];
    if (option == "--mib")
      mib = std::stoull(argv[i + 1]);
    if (option == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    if (option == "--only")
      only = argv[i + 1];
  }
  const uint64_t size = mib << 20;
  ostrel::fixtures::NginxRunner nginx({});
  ostrel::bench::makeSparseFile(nginx, "large", size);
  ostrel::bench::makeSparseFile(nginx, "small", 1024);
  ostrel::fixtures::TempDirectory scratch;
  const std::string large = nginx.url("large");
  const std::string small = nginx.url("small");
  const std::string config = ostrel::bench::writeCurlConfig(scratch, small, kSmallRequests);
  const std::string curlFile = scratch.file("curl.bin");
  const std::string downloadFile = scratch.file("download.bin");
  std::fprintf(stderr, "bench_serve: %llu MiB from %s, %d rounds; ostrel: %s\n",
               static_cast<unsigned long long>(mib), large.c_str(), rounds, ostrel.c_str());

  const std::string mibText = std::to_string(mib) + " MiB";
  auto curlNull = [&] { return timeProgram({"curl", "-s", "-o", "/dev/null", large}); };
  auto removing = [](const std::string& path, Run run) {
    std::filesystem::remove(path);
    return run;
  };
  std::vector<Pair> pairs = {
      {mibText + ", ostrel serve --binary, reader decodes every frame", "curl -o /dev/null",
       [&] { return timeServe(ostrel, large, size, Reading::decodeFrames); }, curlNull},
      {mibText + ", ostrel serve JSON lines, reader drops them", "curl -o /dev/null",
       [&] { return timeServe(ostrel, large, size, Reading::dropLines); }, curlNull},
      {mibText + ", ostrel serve JSON lines, reader parses + decodes base64", "curl -o /dev/null",
       [&] { return timeServe(ostrel, large, size, Reading::parseLines); }, curlNull},
      {mibText + ", curl URL | cat (the cost of a pipe)", "curl -o /dev/null",
       [&] {
         return timeProgram({"sh", "-c", "curl -s '" + large + "' | cat > /dev/null"});
       },
       curlNull},
      {mibText + ", ostrel download -q FILE", "curl -o FILE",
       [&] {
         return removing(downloadFile,
                         timeProgram({ostrel, "download", "-q", large, downloadFile}));
       },
       [&] {
         return removing(curlFile, timeProgram({"curl", "-s", "-o", curlFile, large}));
       }},
      {"2000 x 1 KiB, 64 in flight, ostrel serve --binary", "curl --parallel-max 64",
       [&] { return timeServeSmall(ostrel, small); },
       [&] {
         return timeProgram({"curl", "-s", "--parallel", "--parallel-max",
                             std::to_string(kSmallInFlight), "-K", config});
       }},
  };
  std::erase_if(pairs, [&](const Pair& pair) { return pair.name.find(only) == std::string::npos; });
  for (int round = 0; round < rounds; ++round) {
    for (auto& pair : pairs)
      ostrel::bench::measureRound(pair, round);
  }
  bool allOk = true;
  for (const auto& pair : pairs) {
    ostrel::bench::printRatio(pair, ostrel::bench::medianTimes(pair));
    allOk = allOk && !pair.failed;
  }
  if (!only.empty())
    return allOk ? 0 : 1;
  // A reader that takes what the pipe holds (1 MiB at most) and then rests 5 ms: at most about
  // 200 MB/s, slower than loopback.
  const auto pause = std::chrono::microseconds(5000);
  const Run slowBinary = timeServe(ostrel, large, size, Reading::decodeFrames, pause);
  const Run slowJson = timeServe(ostrel, large, size, Reading::dropLines, pause);
  std::printf("peak\tostrel serve --binary, slow reader (%.1f s)\t%ld\n", slowBinary.seconds,
              slowBinary.peakKiB);
  std::printf("peak\tostrel serve JSON lines, slow reader (%.1f s)\t%ld\n", slowJson.seconds,
              slowJson.peakKiB);
  return allOk && slowBinary.ok && slowJson.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_serve: %s\n", error.what());
    return 1;
  }
}
