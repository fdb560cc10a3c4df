#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The pieces of compact JSON text that serve mode writes straight into an output buffer, each
// appended to `out` exactly as nlohmann::json's dump() (no ASCII escaping) writes the same value.
//
// Stateless; safe from any thread.

// A JSON string: quote, backslash and control characters escaped, other text as it is. Text
// that is not valid UTF-8 has each bad sequence replaced by U+FFFD.
void appendJsonString(std::string_view text, std::string& out);
void appendJsonInteger(int64_t value, std::string& out);
// A finite float: the shortest digits that read back as the same value, always with a fraction
// or an exponent ("1000.0", "1e+300").
void appendJsonFloat(double value, std::string& out);

// Standard base64 (RFC 4648, with padding). `decodeBase64` returns false on any other input.
void appendBase64(std::span<const uint8_t> bytes, std::string& out);
std::string encodeBase64(std::span<const uint8_t> bytes);
bool decodeBase64(const std::string& text, std::vector<uint8_t>& bytes);

}  // namespace ostrel
