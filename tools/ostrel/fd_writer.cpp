#include "fd_writer.h"

#include <sys/uio.h>

#include <cerrno>

namespace ostrel {

bool FdWriter::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), {});
}

bool FdWriter::write(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  std::lock_guard lock(mutex_);
  return writeAll(head, body);
}

bool FdWriter::writeAll(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2] = {{const_cast<uint8_t*>(first.data()), first.size()},
                      {const_cast<uint8_t*>(second.data()), second.size()}};
    const ssize_t written = ::writev(fd_, parts, 2);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    auto done = static_cast<std::size_t>(written);
    const std::size_t fromFirst = std::min(done, first.size());
    first = first.subspan(fromFirst);
    second = second.subspan(done - fromFirst);
  }
  return true;
}

}  // namespace ostrel
