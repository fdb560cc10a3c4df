#include <ostrel/text/utf8.h>

#include <cstdint>
#include <cstring>

namespace ostrel::text {

namespace {

// The end of the run of ASCII bytes from `i`, looked at eight bytes at a time: the names, URLs
// and header fields that most text is made of need no decoding.
std::size_t endOfAscii(std::span<const uint8_t> text, std::size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  uint64_t word = 0;
  while (i + sizeof word <= text.size()) {
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & kHighBits)
      break;
    i += sizeof word;
  }
  while (i < text.size() && text[i] < 0x80)
    ++i;
  return i;
}

}  // namespace

std::size_t firstInvalidUtf8(std::span<const uint8_t> text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    uint8_t lead = text[i];
    if (lead < 0x80) {
      i = endOfAscii(text, i);
      continue;
    }
    std::size_t length;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0)
        low = 0xA0;
      if (lead == 0xED)
        high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0)
        low = 0x90;
      if (lead == 0xF4)
        high = 0x8F;
    } else {
      return i;
    }
    if (i + 1 >= n || text[i + 1] < low || text[i + 1] > high)
      return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (i + k >= n || (text[i + k] & 0xC0) != 0x80)
        return i;
    }
    i += length;
  }
  return n;
}

}  // namespace ostrel::text