/*
 * Sends one or two buffers as a single locked vector write, leaving partial writes and retries to
 * writeWholeVector.
 */
#include "output/fd_writer.h"

namespace ostrel {

bool FdWriter::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
               std::span<const uint8_t>());
}

bool FdWriter::write(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  iovec parts[2];
  std::size_t count = 0;
  for (const auto part : {head, body}) {
    // With both parts empty the count stays 0, and the write succeeds without a system call.
    if (!part.empty())
      parts[count++] = {const_cast<uint8_t*>(part.data()), part.size()};
  }
  std::lock_guard lock(mutex_);
  return writeWholeVector(std::span(parts, count), [this](const iovec* left, int entries) {
    return ::writev(fd_, left, entries);
  });
}

}  // namespace ostrel
