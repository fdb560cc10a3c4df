#include "fd_writer.h"

#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace ostrel {

bool FdWriter::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
               std::span<const uint8_t>());
}

bool FdWriter::write(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  std::lock_guard lock(mutex_);
  return writeAll({head, body});
}

bool FdWriter::writeAll(Parts parts) {
  std::vector<iovec> vector;
  vector.reserve(parts.size());
  for (const auto& part : parts) {
    if (!part.empty())
      vector.push_back({const_cast<uint8_t*>(part.data()), part.size()});
  }
  std::span<iovec> left(vector);
  while (!left.empty()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size(), IOV_MAX));
    const ssize_t written = ::writev(fd_, left.data(), count);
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
      left.front().iov_base = static_cast<uint8_t*>(left.front().iov_base) + done;
      left.front().iov_len -= done;
    }
  }
  return true;
}

}  // namespace ostrel
