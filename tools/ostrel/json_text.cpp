/*
 * Appends JSON strings, numbers and base64 text directly to an output string, and decodes base64
 * again. nlohmann is used only for floats and for text that is not valid UTF-8. Two tables built
 * at compile time do the work per byte: one turns 12-bit groups into pairs of digits, the other
 * says how a byte is escaped. The append functions keep what `out` already holds, while
 * decodeBase64 replaces the content of `bytes`.
 */
#include "json_text.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include <ostrel/text/utf8.h>

namespace ostrel {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two base64 digits of every 12-bit group: one lookup writes two characters.
constexpr std::array<std::array<char, 2>, 4096> kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  // Group 77 is 1 * 64 + 13, which gives the digits "BN".
  for (std::size_t group = 0; group < pairs.size(); ++group)
    pairs[group] = {kBase64Alphabet[group >> 6], kBase64Alphabet[group & 63]};
  return pairs;
}();

// Which bytes a JSON string cannot hold as they are: 1 for the short escapes, 2 for \u00XX.
constexpr std::array<uint8_t, 256> kEscapeKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (std::size_t c = 0; c < 0x20; ++c)
    kinds[c] = 2;
  // Must follow the loop above, which has marked the control characters among these as 2. Bytes
  // from 0x80 up stay 0, so UTF-8 sequences pass unescaped.
  for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'})
    kinds[c] = 1;
  return kinds;
}();

char shortEscape(char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return c;  // quote and backslash stand for themselves
  }
}

void appendEscaped(std::string_view text, std::string& out) {
  constexpr char kHex[] = "0123456789abcdef";
  // Start of the run not yet copied. Runs are appended whole, so text without escapes costs a
  // single append.
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kEscapeKinds[byte] == 0)
      continue;
    out.append(text, plainFrom, i - plainFrom);
    out += '\\';
    if (kEscapeKinds[byte] == 1) {
      out += shortEscape(text[i]);
    } else {
      out += "u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
    plainFrom = i + 1;
  }
  out.append(text, plainFrom);
}

}  // namespace

void appendJsonString(std::string_view text, std::string& out) {
  if (!text::isValidUtf8(text)) {
    // Rare (the codec refuses such strings); nlohmann's replacement is the reference.
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  appendEscaped(text, out);
  out += '"';
}

void appendJsonInteger(int64_t value, std::string& out) {
  // The longest int64 takes 20 characters with its sign, so to_chars always has room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// NaN and the infinities have no JSON number and come out as null.
void appendJsonFloat(double value, std::string& out) {
  // nlohmann's own float formatting, so that the text is what its reader expects digit for digit.
  out += nlohmann::json(value).dump();
}

void appendBase64(std::span<const uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  // Each started group of three bytes takes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  const uint8_t* from = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, to += 4) {
    const uint32_t group = uint32_t{from[i]} << 16 | uint32_t{from[i + 1]} << 8 | from[i + 2];
    // "Man" is 0x4D616E: the halves 0x4D6 and 0x16E give "TW" and "Fu".
    const auto& high = kBase64Pairs[group >> 12];
    const auto& low = kBase64Pairs[group & 0xFFF];
    to[0] = high[0];
    to[1] = high[1];
    to[2] = low[0];
    to[3] = low[1];
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    const uint32_t group =
        uint32_t{from[whole]} << 16 | (rest == 2 ? uint32_t{from[whole + 1]} << 8 : 0);
    // One byte left over gives two digits and "==", two bytes give three digits and "=".
    to[0] = kBase64Alphabet[group >> 18];
    to[1] = kBase64Alphabet[(group >> 12) & 63];
    to[2] = rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    to[3] = '=';
  }
}

std::string encodeBase64(std::span<const uint8_t> bytes) {
  std::string text;
  appendBase64(bytes, text);
  return text;
}

bool decodeBase64(const std::string& text, std::vector<uint8_t>& bytes) {
  if (text.size() % 4 != 0)
    return false;
  std::array<int8_t, 256> digits;
  digits.fill(-1);
  for (int8_t d = 0; d < 64; ++d)
    digits[static_cast<uint8_t>(kBase64Alphabet[d])] = d;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  bytes.clear();
  bytes.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  // Only the padding at the end is left out; an '=' further in has no digit and is refused.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int8_t digit = digits[static_cast<uint8_t>(text[i])];
    if (digit < 0)
      return false;
    // Never reset: older digits move above the low 24 bits, and the casts below drop them.
    group = group << 6 | static_cast<uint32_t>(digit);
    if (i % 4 == 3) {
      bytes.push_back(static_cast<uint8_t>(group >> 16));
      bytes.push_back(static_cast<uint8_t>(group >> 8));
      bytes.push_back(static_cast<uint8_t>(group));
    }
  }
  if (padding == 2) {
    bytes.push_back(static_cast<uint8_t>(group >> 4));
    // Two digits hold 12 bits for one byte. The four spare bits must be zero, so that a byte
    // sequence has just one accepted spelling.
    if ((group & 0xF) != 0)
      return false;
  } else if (padding == 1) {
    bytes.push_back(static_cast<uint8_t>(group >> 10));
    bytes.push_back(static_cast<uint8_t>(group >> 2));
    if ((group & 0x3) != 0)
      return false;
  }
  return true;
}

}  // namespace ostrel
