// End-to-end: one large data request through `ostrel serve` into readers that decode everything,
// beside curl fetching the same URL in the same run; and the peak memory of `ostrel download`
// and of `ostrel serve` feeding a reader that is slower than the network.
//
//   bench_serve [--ostrel PATH] [--mib N] [--runs R] [--url URL]
//
// The server is an in-process loopback fixture, or with --url another loopback server that serves
// N MiB there (nginx, say); nothing leaves 127.0.0.1.
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <vector>

#include <ostrel/host/standard_codec.h>
#include <ostrel/testserver/fixture_server.h>
#include <ostrel/testserver/temp_directory.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using host::EncodableMap;
using host::EncodableValue;

// A child with its standard input and output as pipes; `finish` reaps it with its own rusage.
class Child {
 public:
  explicit Child(std::vector<std::string> words) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC))
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + words[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
  }

  void closeInput() {
    if (input >= 0)
      ::close(input);
    input = -1;
  }

  struct Result {
    int exitCode = -1;
    long peakKiB = 0;
  };
  Result finish() {
    closeInput();
    ::close(output);
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
  }

  int input = -1;
  int output = -1;

 private:
  pid_t pid_ = -1;
};

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a pipe through a buffer; `pause` slows the reader down after every read.
class PipeReader {
 public:
  PipeReader(int fd, std::chrono::microseconds pause) : fd_(fd), pause_(pause) {}

  // Makes sure `n` bytes are buffered from the current position; false at the end of input.
  bool need(std::size_t n) {
    while (buffer_.size() - position_ < n) {
      if (position_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
        position_ = 0;
      }
      const std::size_t have = buffer_.size();
      buffer_.resize(std::max(have + kRead, n));
      const ssize_t got = ::read(fd_, buffer_.data() + have, buffer_.size() - have);
      buffer_.resize(have + static_cast<std::size_t>(std::max<ssize_t>(0, got)));
      if (got <= 0)
        return false;
      if (pause_.count() > 0)
        std::this_thread::sleep_for(pause_);
    }
    return true;
  }
  // The next line without its line break; false at the end of input.
  bool line(std::string_view& text) {
    std::size_t searched = 0;
    for (;;) {
      const auto* start = at();
      const std::size_t have = buffer_.size() - position_;
      if (const void* end = std::memchr(start + searched, '\n', have - searched)) {
        const auto length = static_cast<std::size_t>(static_cast<const uint8_t*>(end) - start);
        text = std::string_view(reinterpret_cast<const char*>(start), length);
        skip(length + 1);
        return true;
      }
      searched = have;
      if (!need(have + 1))
        return false;
    }
  }
  // Reads to the end of input; the number of bytes read and buffered.
  uint64_t drain() {
    uint64_t total = buffer_.size() - position_;
    buffer_.resize(kRead);
    position_ = 0;
    for (ssize_t got; (got = ::read(fd_, buffer_.data(), kRead)) > 0;) {
      total += static_cast<uint64_t>(got);
    }
    buffer_.clear();
    return total;
  }
  const uint8_t* at() const { return buffer_.data() + position_; }
  void skip(std::size_t n) { position_ += n; }
  uint32_t u32() {
    uint32_t value = 0;
    std::memcpy(&value, at(), 4);  // the frames are little-endian, as is this machine
    skip(4);
    return value;
  }

 private:
  static constexpr std::size_t kRead = 1 << 20;
  int fd_;
  std::chrono::microseconds pause_;
  std::vector<uint8_t> buffer_;
  std::size_t position_ = 0;
};

std::vector<uint8_t> requestFrame(const std::string& url) {
  const auto message = host::StandardMethodCodec::encodeMethodCall(
      host::MethodCall("request", EncodableMap{{"key", "bench"}, {"url", url}, {"method", "GET"}}));
  const std::string channel = "ostrel_plugin";
  std::vector<uint8_t> frame{1, 1, 0, 0, 0};
  auto putU32 = [&frame](std::size_t v) {
    for (int s = 0; s < 32; s += 8)
      frame.push_back(static_cast<uint8_t>(v >> s));
  };
  putU32(channel.size());
  frame.insert(frame.end(), channel.begin(), channel.end());
  putU32(message.size());
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

const EncodableValue& field(const host::MethodCall& call, const char* name) {
  return std::get<EncodableMap>(call.arguments()).at(EncodableValue(name));
}

// Reads frames until the request's final event, decoding every message; returns body bytes.
uint64_t readFrames(PipeReader& reader) {
  uint64_t body = 0;
  while (reader.need(5)) {
    const uint8_t type = *reader.at();
    reader.skip(1);
    reader.u32();  // id
    if (type == 1) {
      if (!reader.need(4))
        break;
      const uint32_t channelSize = reader.u32();
      if (!reader.need(channelSize))
        break;
      reader.skip(channelSize);
    }
    if (!reader.need(4))
      break;
    const uint32_t size = reader.u32();
    if (!reader.need(size))
      break;
    if (type == 1) {
      auto decoded = host::StandardMethodCodec::decodeMethodCall(std::span(reader.at(), size));
      const auto& event = std::get<host::MethodCall>(decoded);
      if (event.method() == "onData") {
        body += std::get<std::vector<uint8_t>>(field(event, "data")).size();
      } else if (event.method() == "onComplete" || event.method() == "onError") {
        reader.skip(size);
        return body;
      }
    }
    reader.skip(size);
  }
  return body;
}

// Reads JSON lines until the final event, parsing each and decoding its base64 data.
uint64_t readJsonLines(PipeReader& reader) {
  uint64_t body = 0;
  std::vector<unsigned char> bytes;
  std::string_view line;
  while (reader.line(line)) {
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
      body += static_cast<uint64_t>(n - padding);
    } else if (method == "onComplete" || method == "onError") {
      return body;
    }
  }
  return body;
}

struct Measured {
  double seconds = 0;
  uint64_t bytes = 0;
  long peakKiB = 0;
  int exitCode = -1;
};

Measured timeCurl(const std::string& url, const std::string& output) {
  const auto start = Clock::now();
  Child curl({"curl", "-s", "-o", output, url});
  auto result = curl.finish();
  return {std::chrono::duration<double>(Clock::now() - start).count(), 0, result.peakKiB,
          result.exitCode};
}

// How the reader treats what `ostrel serve` writes.
enum class Reading { decodeFrames, decodeJson, dropFrames, dropJson };

Measured timeServe(const std::string& ostrel, const std::string& url, Reading reading,
                   std::chrono::microseconds pause = {}) {
  const bool binary = reading == Reading::decodeFrames || reading == Reading::dropFrames;
  const auto start = Clock::now();
  std::vector<std::string> words{ostrel, "serve"};
  if (binary)
    words.push_back("--binary");
  Child serve(words);
  if (binary) {
    writeAll(serve.input, requestFrame(url));
  } else {
    const std::string line =
        nlohmann::json{{"id", 1},
                       {"method", "request"},
                       {"arguments", {{"key", "bench"}, {"url", url}, {"method", "GET"}}}}
            .dump() +
        "\n";
    writeAll(serve.input, std::vector<uint8_t>(line.begin(), line.end()));
  }
  serve.closeInput();
  PipeReader reader(serve.output, pause);
  uint64_t bytes = 0;
  if (reading == Reading::decodeFrames)
    bytes = readFrames(reader);
  if (reading == Reading::decodeJson)
    bytes = readJsonLines(reader);
  const uint64_t rest = reader.drain();  // what follows the final event, or everything
  if (reading == Reading::dropFrames || reading == Reading::dropJson)
    bytes = rest;
  auto result = serve.finish();
  return {std::chrono::duration<double>(Clock::now() - start).count(), bytes, result.peakKiB,
          result.exitCode};
}

Measured timeDownload(const std::string& ostrel, const std::string& url, const std::string& path) {
  const auto start = Clock::now();
  Child download({ostrel, "download", "-q", url, path});
  auto result = download.finish();
  return {std::chrono::duration<double>(Clock::now() - start).count(),
          std::filesystem::file_size(path), result.peakKiB, result.exitCode};
}

// One way of fetching the URL, measured once a run.
struct Subject {
  const char* name;
  bool countsBytes;       // the bytes it reports must add up to the body
  std::size_t reference;  // the subject its ratio is against
  std::function<Measured()> measure;
};

// What a subject's runs measured.
struct Results {
  std::vector<double> times;
  long peakKiB = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string defaultOstrel() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "tools" / "ostrel" / "ostrel").string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string ostrel = defaultOstrel();
  uint64_t mib = 1024;
  int runs = 3;
  std::string givenURL;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--ostrel")
      ostrel = argv[i + 1];
    if (option == "--mib")
      mib = std::stoull(argv[i + 1]);
    if (option == "--runs")
      runs = std::stoi(argv[i + 1]);
    if (option == "--url")
      givenURL = argv[i + 1];
  }
  const uint64_t size = mib << 20;
  fixtures::FixtureServer server;
  fixtures::TempDirectory directory;
  const std::string url =
      givenURL.empty() ? server.url("/bytes/" + std::to_string(size)) : givenURL;
  std::printf("%llu MiB from %s, %d runs each, interleaved; ostrel: %s\n\n",
              static_cast<unsigned long long>(mib), url.c_str(), runs, ostrel.c_str());

  const std::string curlFile = directory.file("curl.bin");
  const std::string downloadFile = directory.file("download.bin");
  auto removing = [](const std::string& path, Measured measured) {
    std::filesystem::remove(path);
    return measured;
  };
  // In the order of the report; the ratios of the first five are against curl to /dev/null, of
  // the last two against curl to a file.
  constexpr std::size_t kCurl = 0, kBinary = 1, kCurlFile = 5, kDownload = 6;
  std::vector<Subject> subjects = {
      {"curl -s -o /dev/null", false, kCurl, [&] { return timeCurl(url, "/dev/null"); }},
      {"ostrel serve --binary (decoded)", true, kCurl,
       [&] { return timeServe(ostrel, url, Reading::decodeFrames); }},
      {"ostrel serve --binary (bytes dropped)", false, kCurl,
       [&] { return timeServe(ostrel, url, Reading::dropFrames); }},
      {"ostrel serve, JSON lines (decoded)", true, kCurl,
       [&] { return timeServe(ostrel, url, Reading::decodeJson); }},
      {"ostrel serve, JSON lines (dropped)", false, kCurl,
       [&] { return timeServe(ostrel, url, Reading::dropJson); }},
      {"curl -s -o FILE", false, kCurlFile,
       [&] { return removing(curlFile, timeCurl(url, curlFile)); }},
      {"ostrel download -q FILE", true, kCurlFile,
       [&] { return removing(downloadFile, timeDownload(ostrel, url, downloadFile)); }},
  };
  bool allOk = true;
  auto check = [&](const char* what, const Measured& m, bool countBytes) {
    const bool ok = m.exitCode == 0 && (!countBytes || m.bytes == size);
    if (!ok) {
      std::printf("%s: exit %d, %llu bytes\n", what, m.exitCode,
                  static_cast<unsigned long long>(m.bytes));
    }
    allOk = allOk && ok;
  };
  std::vector<Results> results(subjects.size());
  for (int run = 0; run < runs; ++run) {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const Measured measured = subjects[i].measure();
      check(subjects[i].name, measured, subjects[i].countsBytes);
      results[i].times.push_back(measured.seconds);
      results[i].peakKiB = std::max(results[i].peakKiB, measured.peakKiB);
    }
  }
  // A reader that takes 1 MiB and then rests 5 ms: about 200 MB/s, slower than loopback.
  auto slow = timeServe(ostrel, url, Reading::decodeFrames, std::chrono::microseconds(5000));
  check("serve --binary, slow reader", slow, true);

  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const auto& times = results[i].times;
    const double reference = median(results[subjects[i].reference].times);
    std::printf("%-38s median %7.3f s  best %7.3f s  %6.0f MiB/s  ratio %.2fx\n", subjects[i].name,
                median(times), *std::min_element(times.begin(), times.end()),
                static_cast<double>(mib) / median(times), median(times) / reference);
  }
  std::printf("\npeak memory (VmHWM of the child)\n");
  std::printf("  ostrel serve --binary, fast reader  %6ld KiB\n", results[kBinary].peakKiB);
  std::printf("  ostrel serve --binary, slow reader  %6ld KiB  (%.1f s for the transfer)\n",
              slow.peakKiB, slow.seconds);
  std::printf("  ostrel download                     %6ld KiB\n", results[kDownload].peakKiB);
  return allOk ? 0 : 1;
}
