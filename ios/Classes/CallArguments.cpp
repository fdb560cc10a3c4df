/*
 * Reads named fields from the argument map of a call and hands each back as the C++ type asked
 * for, or nullopt. The factory accepts a value once its keys are known to be strings, and the
 * typed readers then go through one lookup, so a missing name and a value of the wrong kind look
 * the same to the caller. The object keeps only a pointer to the map, so the value it was made
 * from must outlive it and stay unmoved.
 */
#include "CallArguments.h"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <variant>

namespace ostrel::plugin {

namespace {

bool hasOnlyStringKeys(const host::EncodableMap& map) {
  for (const auto& entry : map) {
    if (!std::holds_alternative<std::string>(entry.first))
      return false;
  }
  return true;
}

// 2^63, the first double above every int64 value.
constexpr double kInt64Bound = 9223372036854775808.0;

// Only whole numbers pass: 8080.0 gives 8080, while 8080.5, infinities and NaN give nullopt.
std::optional<int64_t> integerFromDouble(double value) {
  if (!std::isfinite(value) || std::trunc(value) != value)
    return std::nullopt;
  // The range is checked before the cast because converting an out-of-range double to int64 is
  // undefined. The lower bound is inclusive, since -2^63 is itself an int64; the upper one is not.
  if (value < -kInt64Bound || value >= kInt64Bound)
    return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<double> doubleFromInteger(int64_t value) {
  const auto converted = static_cast<double>(value);
  // Converting back shows whether rounding lost anything: 9007199254740993 (2^53 + 1) becomes
  // 9007199254740992 and is refused. The bound must be tested first, because the largest int64
  // rounds up to 2^63, which cannot be cast back.
  if (converted >= kInt64Bound || static_cast<int64_t>(converted) != value)
    return std::nullopt;
  return converted;
}

template <class Element>
std::vector<uint8_t> rawBytes(const std::vector<Element>& elements) {
  // Sized in bytes, not elements: three int32 values give 12 bytes, in the machine's own byte
  // order.
  std::vector<uint8_t> bytes(elements.size() * sizeof(Element));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty())
    std::memcpy(bytes.data(), elements.data(), bytes.size());
  return bytes;
}

}  // namespace

std::optional<CallArguments> CallArguments::from(const host::EncodableValue& value) {
  const auto* map = std::get_if<host::EncodableMap>(&value);
  if (map == nullptr || !hasOnlyStringKeys(*map))
    return std::nullopt;
  return CallArguments(*map);
}

const host::EncodableValue* CallArguments::find(const std::string& name) const {
  auto entry = map_->find(host::EncodableValue(name));
  return entry == map_->end() ? nullptr : &entry->second;
}

std::optional<std::string> CallArguments::string(const std::string& name) const {
  const host::EncodableValue* value = find(name);
  if (value == nullptr)
    return std::nullopt;
  if (const auto* text = std::get_if<std::string>(value))
    return *text;
  return std::nullopt;
}

std::optional<int64_t> CallArguments::integer(const std::string& name) const {
  const host::EncodableValue* value = find(name);
  if (value == nullptr)
    return std::nullopt;
  if (std::holds_alternative<int32_t>(*value) || std::holds_alternative<int64_t>(*value)) {
    return value->longValue();
  }
  if (const auto* number = std::get_if<double>(value))
    return integerFromDouble(*number);
  return std::nullopt;
}

std::optional<double> CallArguments::floatingPoint(const std::string& name) const {
  const host::EncodableValue* value = find(name);
  if (value == nullptr)
    return std::nullopt;
  if (const auto* number = std::get_if<double>(value))
    return *number;
  if (std::holds_alternative<int32_t>(*value) || std::holds_alternative<int64_t>(*value)) {
    return doubleFromInteger(value->longValue());
  }
  return std::nullopt;
}

std::optional<host::EncodableMap> CallArguments::stringKeyedMap(const std::string& name) const {
  const host::EncodableValue* value = find(name);
  if (value == nullptr)
    return std::nullopt;
  // Only the keys of this map are checked; maps nested in its values may have other keys. The
  // result is a copy.
  const auto* map = std::get_if<host::EncodableMap>(value);
  if (map == nullptr || !hasOnlyStringKeys(*map))
    return std::nullopt;
  return *map;
}

std::optional<std::vector<uint8_t>> CallArguments::typedDataBytes(const std::string& name) const {
  const host::EncodableValue* value = find(name);
  if (value == nullptr)
    return std::nullopt;
  return std::visit(
      [](const auto& held) -> std::optional<std::vector<uint8_t>> {
        using Held = std::decay_t<decltype(held)>;
        // The element types are listed one by one so that a string or a plain list falls to the
        // other branch instead of being copied as raw memory.
        if constexpr (std::is_same_v<Held, std::vector<uint8_t>> ||
                      std::is_same_v<Held, std::vector<int32_t>> ||
                      std::is_same_v<Held, std::vector<int64_t>> ||
                      std::is_same_v<Held, std::vector<double>> ||
                      std::is_same_v<Held, std::vector<float>>) {
          return rawBytes(held);
        } else {
          return std::nullopt;
        }
      },
      static_cast<const host::EncodableVariant&>(*value));
}

}  // namespace ostrel::plugin
