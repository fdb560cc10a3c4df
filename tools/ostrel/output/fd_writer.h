#pragma once

#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace ostrel {

// Writes every byte `left` covers, calling `writeSome(vector, count)` (writev's contract: the
// bytes written, or -1 with errno set) on at most IOV_MAX entries at a time, again after a
// partial write or EINTR. False with errno from the first other failure. `left` is used up.
template <class WriteSome>
bool writeWholeVector(std::span<iovec> left, WriteSome writeSome) {
  while (!left.empty()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size(), IOV_MAX));
    const ssize_t written = writeSome(left.data(), count);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    auto done = static_cast<std::size_t>(written);
    while (!left.empty() && done >= left.front().iov_len) {
      done -= left.front().iov_len;
      left = left.subspan(1);
    }
    if (done > 0) {
      left.front().iov_base = static_cast<char*>(left.front().iov_base) + done;
      left.front().iov_len -= done;
    }
  }
  return true;
}

// Writes whole buffers to a file descriptor, blocking until every byte is out. A slow reader
// therefore holds up the writing thread, which is how backpressure reaches the plugin: events
// are written on the platform thread, and a busy platform thread makes producers wait.
//
// Threads: any; writes from different threads never interleave. The caller keeps `fd` open.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  // False when the descriptor refuses the bytes (e.g. the reader has gone); errno says why.
  bool write(std::string_view text);
  bool write(std::span<const uint8_t> head, std::span<const uint8_t> body);

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace ostrel
