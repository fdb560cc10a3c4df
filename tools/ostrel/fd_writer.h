#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel {

// Writes whole buffers to a file descriptor, blocking until every byte is out. A slow reader
// therefore holds up the writing thread, which is how backpressure reaches the plugin: events
// are written on the platform thread, and a busy platform thread makes producers wait.
//
// Threads: any; writes from different threads never interleave. The caller keeps `fd` open.
class FdWriter {
 public:
  using Parts = std::vector<std::span<const uint8_t>>;

  explicit FdWriter(int fd) : fd_(fd) {}

  // False when the descriptor refuses the bytes (e.g. the reader has gone); errno says why.
  bool write(std::string_view text);
  bool write(std::span<const uint8_t> head, std::span<const uint8_t> body);

 private:
  bool writeAll(Parts parts);

  int fd_;
  std::mutex mutex_;
};

}  // namespace ostrel
