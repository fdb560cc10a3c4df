/*
 * Gathers head and body into one vector under the mutex, so a message in two buffers goes out in
 * one piece without first being joined in memory.
 */
#include "fd_writer.h"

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
    // iovec has no const form, though writev only reads the bytes.
    if (!part.empty())
      vector.push_back({const_cast<uint8_t*>(part.data()), part.size()});
  }
  return writeWholeVector(
      vector, [this](const iovec* left, int count) { return ::writev(fd_, left, count); });
}

}  // namespace ostrel
