#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::net {

// `text` read whole as a decimal integer (an optional "-", then digits); nothing when it holds
// anything else, no digit, or a number beyond int64_t.
inline std::optional<int64_t> decimalNumber(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace ostrel::net