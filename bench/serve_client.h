#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Reads the event frames of a child's standard output through one buffer.
class EventReader {
 public:
  explicit EventReader(int fd) : fd_(fd) {}
  // The next event (replies are skipped); false at the end of the output.
  bool next(Event& event);

 private:
  bool need(std::size_t n);
  uint32_t u32();

  int fd_;
  std::vector<uint8_t> buffer_;
  std::size_t position_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ostrel::bench
