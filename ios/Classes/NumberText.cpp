/*
 * NaN and the infinities are answered first; for the rest std::to_chars, given no precision, picks
 * the digits and the magnitude alone picks the notation.
 */
#include "NumberText.h"

#include <array>
#include <charconv>
#include <cmath>

namespace ostrel::plugin {

std::string shortestText(double value) {
  if (std::isnan(value))
    return "nan";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
  std::array<char, 64> buffer{};
  auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
  // Fixed notation writes 1.0 as "1", so the point is added here.
  if (plain && text.find('.') == std::string::npos)
    text += ".0";
  return text;
}

}  // namespace ostrel::plugin
