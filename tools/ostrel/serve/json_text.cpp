#include "serve/json_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <ostrel/text/utf8.h>

namespace ostrel {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two base64 digits of every 12-bit group, first digit in the low byte: one lookup writes two
// characters, and four of them a whole 8-character store.
constexpr std::array<uint16_t, 4096> kBase64Pairs = [] {
  std::array<uint16_t, 4096> pairs{};
  for (std::size_t group = 0; group < pairs.size(); ++group) {
    pairs[group] = static_cast<uint16_t>(static_cast<uint8_t>(kBase64Alphabet[group >> 6]) |
                                         static_cast<uint8_t>(kBase64Alphabet[group & 63]) << 8);
  }
  return pairs;
}();

static_assert(std::endian::native == std::endian::little, "the pair table is laid out for it");

// Encodes 6 bytes into 8 digits, reading 8 bytes (the caller makes sure they are there).
inline void encodeSix(const uint8_t* from, char* to) {
  uint64_t bits;
  std::memcpy(&bits, from, 8);
  bits = __builtin_bswap64(bits);  // the first byte in the top bits
  const uint64_t digits = uint64_t{kBase64Pairs[(bits >> 52) & 0xFFF]} |
                          uint64_t{kBase64Pairs[(bits >> 40) & 0xFFF]} << 16 |
                          uint64_t{kBase64Pairs[(bits >> 28) & 0xFFF]} << 32 |
                          uint64_t{kBase64Pairs[(bits >> 16) & 0xFFF]} << 48;
  std::memcpy(to, &digits, 8);
}

// Encodes 3 bytes into 4 digits.
inline void encodeThree(const uint8_t* from, char* to) {
  const uint32_t group = uint32_t{from[0]} << 16 | uint32_t{from[1]} << 8 | from[2];
  const uint16_t high = kBase64Pairs[group >> 12];
  const uint16_t low = kBase64Pairs[group & 0xFFF];
  std::memcpy(to, &high, 2);
  std::memcpy(to + 2, &low, 2);
}

#if defined(__x86_64__)
// 24 bytes into 32 digits a step, as described by Muła and Lemire ("Faster Base64 Encoding and
// Decoding using AVX2 Instructions"): each 128-bit lane takes 12 bytes, a shuffle spreads every 3
// bytes over 4, two multiplies move the four 6-bit fields into bytes of their own, and a small
// table adds the offset of each field's range of the alphabet. Returns the bytes encoded, a
// multiple of 24; it reads 4 bytes beyond the last group, so it stops 28 bytes before the end.
__attribute__((target("avx2"))) std::size_t encodeWithAvx2(const uint8_t* from, std::size_t size,
                                                           char* to) {
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 10, 11,
                                         9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  // Offsets from a field's value to its digit: A-Z, a-z, 0-9 (11 entries share -4), '+', '/'.
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t done = 0;
  for (; done + 28 <= size; done += 24, to += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
    const __m256i upper = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                             _mm256_set1_epi32(0x04000040));
    const __m256i lower = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                             _mm256_set1_epi32(0x01000010));
    const __m256i fields = _mm256_or_si256(upper, lower);
    // Range index: 0 for A-Z, 1 for a-z, 2..11 for digits, 12 for '+', 13 for '/'.
    const __m256i ranges = _mm256_sub_epi8(_mm256_subs_epu8(fields, _mm256_set1_epi8(51)),
                                           _mm256_cmpgt_epi8(fields, _mm256_set1_epi8(25)));
    const __m256i digits = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, ranges));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), digits);
  }
  return done;
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Which bytes a JSON string cannot hold as they are: 1 for the short escapes, 2 for \u00XX.
constexpr std::array<uint8_t, 256> kEscapeKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (std::size_t c = 0; c < 0x20; ++c)
    kinds[c] = 2;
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
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendJsonFloat(double value, std::string& out) {
  // nlohmann's own float formatting, so that the text is what its reader expects digit for digit.
  out += nlohmann::json(value).dump();
}

void appendBase64(std::span<const uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  const uint8_t* from = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (hasAvx2()) {
    i = encodeWithAvx2(from, bytes.size(), to);
    to += i / 3 * 4;
  }
#endif
  for (; i + 8 <= bytes.size(); i += 6, to += 8)
    encodeSix(from + i, to);
  for (; i < whole; i += 3, to += 4)
    encodeThree(from + i, to);
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    const uint32_t group =
        uint32_t{from[whole]} << 16 | (rest == 2 ? uint32_t{from[whole + 1]} << 8 : 0);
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
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int8_t digit = digits[static_cast<uint8_t>(text[i])];
    if (digit < 0)
      return false;
    group = group << 6 | static_cast<uint32_t>(digit);
    if (i % 4 == 3) {
      bytes.push_back(static_cast<uint8_t>(group >> 16));
      bytes.push_back(static_cast<uint8_t>(group >> 8));
      bytes.push_back(static_cast<uint8_t>(group));
    }
  }
  if (padding == 2) {
    bytes.push_back(static_cast<uint8_t>(group >> 4));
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
