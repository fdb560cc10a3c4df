/*
 * Looks up fields in a decoded argument map; the typed readers all go through fieldOf and treat a
 * value of the wrong kind like a missing one. Returned pointers point into the caller's
 * `arguments` and are valid only as long as that value is unchanged, whereas textOf returns a
 * copy.
 */
#include "embedding/call_fields.h"

namespace ostrel {

const host::EncodableValue* fieldOf(const host::EncodableValue& arguments, const char* name) {
  const auto* map = std::get_if<host::EncodableMap>(&arguments);
  if (map == nullptr)
    return nullptr;
  auto found = map->find(host::EncodableValue(name));
  return found == map->end() ? nullptr : &found->second;
}

const std::string* stringFieldOf(const host::EncodableValue& arguments, const char* name) {
  const auto* value = fieldOf(arguments, name);
  return value ? std::get_if<std::string>(value) : nullptr;
}

const std::vector<uint8_t>* bytesFieldOf(const host::EncodableValue& arguments, const char* name) {
  const auto* value = fieldOf(arguments, name);
  return value ? std::get_if<std::vector<uint8_t>>(value) : nullptr;
}

std::string textOf(const host::EncodableValue& arguments, const char* name) {
  const auto* text = stringFieldOf(arguments, name);
  return text ? *text : std::string();
}

double numberOf(const host::EncodableValue& arguments, const char* name) {
  const auto* value = fieldOf(arguments, name);
  if (value == nullptr)
    return 0;
  if (const auto* real = std::get_if<double>(value))
    return *real;
  // The kind is checked before longValue is called; integers beyond 2^53 may be rounded by the
  // double.
  if (std::holds_alternative<int32_t>(*value) || std::holds_alternative<int64_t>(*value))
    return static_cast<double>(value->longValue());
  return 0;
}

}  // namespace ostrel
