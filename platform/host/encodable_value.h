#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::host {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
// Keys may be of any kind, not only strings; ordered by EncodableValue's operator<=>.
using EncodableMap = std::map<EncodableValue, EncodableValue>;

using EncodableVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<double>, EncodableList,
                 EncodableMap, std::vector<float>>;

// A value of any kind that the standard codec carries: null, booleans, 32- and 64-bit integers,
// doubles, UTF-8 strings, typed lists (Uint8, Int32, Int64, Float32, Float64), lists and maps.
// A plain value type: copy, compare, move; no threads of its own.
class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  EncodableValue() = default;
  // A string literal is a string, not a bool.
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}
  EncodableValue& operator=(const char* text) {
    *this = EncodableValue(text);
    return *this;
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }

  // The integer held as int32 or int64 widened to 64 bits; only valid when one of them is held.
  int64_t longValue() const {
    if (const auto* small = std::get_if<int32_t>(this))
      return *small;
    return std::get<int64_t>(*this);
  }

  // A total order for map keys: first by kind (the variant's index), then by value; lists and
  // maps compare element by element, doubles by IEEE total order (so a NaN key stays findable).
  // Written by hand because the variant's own <=> cannot be instantiated for a recursive type.
  friend std::strong_ordering operator<=>(const EncodableValue& a, const EncodableValue& b);
  friend bool operator==(const EncodableValue& a, const EncodableValue& b) {
    return static_cast<const EncodableVariant&>(a) == static_cast<const EncodableVariant&>(b);
  }
};

}  // namespace ostrel::host