#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "process_runs.h"

// The other side of `ostrel serve --binary` for benchmarks: request frames out, event frames in,
// each decoded with the standard codec.
namespace ostrel::bench {

// A "request" call frame for a GET of `url` under `key`.
std::vector<uint8_t> requestFrame(const std::string& key, const std::string& url);

// Writes all of `bytes` to `fd`; false when the pipe breaks.
bool writeAll(int fd, const std::vector<uint8_t>& bytes);

// One event the host sent: its method, the request key, and for "onData" the body chunk.
struct Event {
  std::string method;
  std::string key;
  std::vector<uint8_t> data;
  bool final() const { return method == "onComplete" || method == "onError"; }
};

// Reads what `ostrel serve` writes, from one descriptor through one large buffer: binary frames,
// or JSON lines. `pause` slows the reader down after every read, as a slow program would.
class FrameInput {
 public:
  explicit FrameInput(int fd, std::chrono::microseconds pause = {}) : fd_(fd), pause_(pause) {}

  // The next frame's type and payload (valid until the next call); false at the end of input.
  bool nextFrame(uint8_t& type, std::span<const uint8_t>& payload);
  // The next line without its line break; false at the end of input.
  bool line(std::string_view& text);
  // Reads to the end of input; the bytes read.
  uint64_t drain();

 private:
  bool need(std::size_t n);
  uint32_t u32();
  const uint8_t* at() const { return buffer_.data() + position_; }

  int fd_;
  std::chrono::microseconds pause_;
  std::vector<uint8_t> buffer_;
  std::size_t position_ = 0;
  std::size_t end_ = 0;
};

// Reads the events among a child's binary frames.
class EventReader {
 public:
  explicit EventReader(int fd) : input_(fd) {}
  // The next event (replies are skipped); false at the end of the output.
  bool next(Event& event);

 private:
  FrameInput input_;
};

}  // namespace ostrel::bench
