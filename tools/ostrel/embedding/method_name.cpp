/*
 * Reads the string at the head of a message: a type byte, a size in one, three or five bytes, then
 * the text, returned as a view that is valid only while the bytes of `message` are.
 */
#include "embedding/method_name.h"

namespace ostrel {

std::string_view methodNameOf(std::span<const uint8_t> message) {
  constexpr uint8_t kStringType = 7;
  if (message.size() < 2 || message[0] != kStringType)
    return {};
  std::size_t offset = 2;
  std::size_t size = message[1];
  // The size is little-endian: 254, 44, 1 means 44 + 256 = 300.
  if (size == 254 && message.size() >= 4) {
    size = message[2] | std::size_t{message[3]} << 8;
    offset = 4;
  } else if (size == 255 && message.size() >= 6) {
    size = message[2] | std::size_t{message[3]} << 8 | std::size_t{message[4]} << 16 |
           std::size_t{message[5]} << 24;
    offset = 6;
  } else if (size >= 254) {
    return {};
  }
  if (message.size() - offset < size)
    return {};
  return {reinterpret_cast<const char*>(message.data() + offset), size};
}

}  // namespace ostrel
