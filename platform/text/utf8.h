#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel::text {

// The offset of the first byte that does not begin a valid UTF-8 sequence, or `bytes.size()`
// when all of it is valid. Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t firstInvalidUtf8(std::span<const uint8_t> bytes);

inline bool isValidUtf8(std::string_view bytes) {
  const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return firstInvalidUtf8(view) == bytes.size();
}

}  // namespace ostrel::text