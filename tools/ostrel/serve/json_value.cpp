/*
 * Converts codec values to JSON and back, and also writes that JSON as text without a document in
 * between. Outbound, toJson builds a nlohmann document while write appends characters; both visit
 * the held alternative and share isPlainObject, so they agree on when a map needs the tagged form.
 * Inbound, fromJson switches on the JSON type, and its helpers call it again for nested elements.
 * The first failure is handed up as the error string of FromJson, and the partial result is
 * dropped.
 */
#include "serve/json_value.h"

#include "serve/json_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ostrel {
namespace {

using host::EncodableList;
using host::EncodableMap;
using host::EncodableValue;
using nlohmann::json;

constexpr const char* kUint8 = "$uint8";
constexpr const char* kInt32 = "$int32";
constexpr const char* kInt64 = "$int64";
constexpr const char* kFloat32 = "$float32";
constexpr const char* kFloat64 = "$float64";
constexpr const char* kMap = "$map";
constexpr const char* kFloat = "$float";

// Every tag must be listed here: isPlainObject and objectFromJson both decide by this table, so a
// tag missing from it would be read back as an ordinary one-key map.
constexpr std::array kTaggedNames = {kUint8, kInt32, kInt64, kFloat32, kFloat64, kMap, kFloat};

bool isTaggedName(const std::string& name) {
  for (const char* tagged : kTaggedNames) {
    if (name == tagged)
      return true;
  }
  return false;
}

// nlohmann::json dumps a non-finite number as null, which would read back as a null value, so NaN
// and the infinities go out as tagged strings. A NaN keeps neither its sign nor its payload bits.
json floatToJson(double value) {
  if (std::isnan(value))
    return json{{kFloat, "nan"}};
  if (std::isinf(value))
    return json{{kFloat, value > 0 ? "inf" : "-inf"}};
  return json(value);
}

// A map that JSON can say as an object: string keys only, and not one that reads as a tagged form.
bool isPlainObject(const EncodableMap& map) {
  // Only a single key can clash, since objectFromJson looks for a tag only in one-key objects:
  // {"$int32": 1, "a": 2} stays plain, while a map holding just "$int32" does not. An empty map is
  // plain and becomes {}.
  if (map.size() == 1 && std::holds_alternative<std::string>(map.begin()->first) &&
      isTaggedName(std::get<std::string>(map.begin()->first))) {
    return false;
  }
  for (const auto& entry : map) {
    if (!std::holds_alternative<std::string>(entry.first))
      return false;
  }
  return true;
}

json mapToJson(const EncodableMap& map) {
  if (isPlainObject(map)) {
    json object = json::object();
    for (const auto& [key, value] : map)
      object[std::get<std::string>(key)] = JsonValue::toJson(value);
    return object;
  }
  json pairs = json::array();
  for (const auto& [key, value] : map) {
    // json::array rather than bare braces: nlohmann::json takes a braced list of two-element
    // arrays that each start with a string for an object, so the pair [["a", 1], ["b", 2]] would
    // turn into {"a": 1, "b": 2}.
    pairs.push_back(json::array({JsonValue::toJson(key), JsonValue::toJson(value)}));
  }
  return json{{kMap, std::move(pairs)}};
}

template <class T>
json numbersToJson(const char* tag, const std::vector<T>& numbers) {
  json array = json::array();
  for (T number : numbers) {
    if constexpr (std::is_floating_point_v<T>) {
      // Widening a float to double is exact, so narrowing it again in numbersFromJson gives the
      // same float back: 0.1f goes out as 0.10000000149011612.
      array.push_back(floatToJson(static_cast<double>(number)));
    } else {
      array.push_back(number);
    }
  }
  return json{{tag, std::move(array)}};
}

// An integer as the codec holds it: int32 when it fits, int64 otherwise.
JsonValue::FromJson integerFromJson(const json& number) {
  // Tested before get<int64_t>, which would turn a larger unsigned number into a negative one:
  // 9223372036854775808 is refused, while 9223372036854775807 passes and becomes an int64.
  if (number.is_number_unsigned() &&
      number.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::string("integer out of the 64-bit range: ") + number.dump();
  }
  const auto value = number.get<int64_t>();
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    return EncodableValue(static_cast<int32_t>(value));
  }
  return EncodableValue(value);
}

std::variant<double, std::string> floatFromJson(const json& element) {
  if (element.is_number())
    return element.get<double>();
  if (element.is_object() && element.size() == 1 && element.contains(kFloat) &&
      element[kFloat].is_string()) {
    const auto& text = element[kFloat].get_ref<const std::string&>();
    if (text == "nan")
      return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf")
      return std::numeric_limits<double>::infinity();
    if (text == "-inf")
      return -std::numeric_limits<double>::infinity();
  }
  return "not a float: " + element.dump();
}

template <class T>
JsonValue::FromJson numbersFromJson(const char* tag, const json& array) {
  if (!array.is_array())
    return std::string(tag) + " takes an array";
  std::vector<T> numbers;
  numbers.reserve(array.size());
  for (const auto& element : array) {
    if constexpr (std::is_floating_point_v<T>) {
      auto parsed = floatFromJson(element);
      if (auto* error = std::get_if<std::string>(&parsed))
        return std::string(tag) + ": " + *error;
      numbers.push_back(static_cast<T>(std::get<double>(parsed)));
    } else {
      // An integer is stored as signed or unsigned, and each form is compared in its own type so
      // that no conversion wraps before the check. Under "$int32", 3000000000 fails the unsigned
      // test and -3000000000 the signed one; 1.0 fails at once, being a float.
      if (!element.is_number_integer() ||
          (element.is_number_unsigned() &&
           element.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())) ||
          (!element.is_number_unsigned() &&
           (element.get<int64_t>() < std::numeric_limits<T>::min() ||
            element.get<int64_t>() > std::numeric_limits<T>::max()))) {
        return std::string(tag) + ": not an integer of that width: " + element.dump();
      }
      numbers.push_back(static_cast<T>(element.get<int64_t>()));
    }
  }
  return EncodableValue(std::move(numbers));
}

JsonValue::FromJson pairsFromJson(const json& pairs) {
  if (!pairs.is_array())
    return std::string("$map takes an array of [key, value] pairs");
  EncodableMap map;
  for (const auto& pair : pairs) {
    if (!pair.is_array() || pair.size() != 2) {
      return "$map: not a [key, value] pair: " + pair.dump();
    }
    auto key = JsonValue::fromJson(pair[0]);
    if (auto* error = std::get_if<std::string>(&key))
      return *error;
    auto value = JsonValue::fromJson(pair[1]);
    if (auto* error = std::get_if<std::string>(&value))
      return *error;
    // A repeated key keeps its last value: [["a", 1], ["a", 2]] gives one entry, "a" with 2.
    map.insert_or_assign(std::get<EncodableValue>(std::move(key)),
                         std::get<EncodableValue>(std::move(value)));
  }
  return EncodableValue(std::move(map));
}

// Expects a name that isTaggedName accepted: whatever is left after the six tests is taken as
// "$float".
JsonValue::FromJson taggedFromJson(const std::string& tag, const json& payload) {
  if (tag == kUint8) {
    std::vector<uint8_t> bytes;
    if (!payload.is_string() || !decodeBase64(payload.get_ref<const std::string&>(), bytes)) {
      return std::string("$uint8 takes a base64 string");
    }
    return EncodableValue(std::move(bytes));
  }
  if (tag == kInt32)
    return numbersFromJson<int32_t>(kInt32, payload);
  if (tag == kInt64)
    return numbersFromJson<int64_t>(kInt64, payload);
  if (tag == kFloat32)
    return numbersFromJson<float>(kFloat32, payload);
  if (tag == kFloat64)
    return numbersFromJson<double>(kFloat64, payload);
  if (tag == kMap)
    return pairsFromJson(payload);
  // The payload is wrapped again because floatFromJson knows the three special strings only in
  // their tagged form. {"$float": 1.5} is refused, since a number inside the tag is not one of
  // them.
  auto parsed = floatFromJson(json{{kFloat, payload}});
  if (auto* error = std::get_if<std::string>(&parsed))
    return *error;
  return EncodableValue(std::get<double>(parsed));
}

JsonValue::FromJson objectFromJson(const json& object) {
  // A one-key object with a tag name is committed to that form: a bad payload is an error, with no
  // fall-back to an ordinary map.
  if (object.size() == 1 && isTaggedName(object.begin().key())) {
    return taggedFromJson(object.begin().key(), object.begin().value());
  }
  EncodableMap map;
  for (const auto& [key, element] : object.items()) {
    auto value = JsonValue::fromJson(element);
    if (auto* error = std::get_if<std::string>(&value))
      return *error;
    map.emplace(EncodableValue(key), std::get<EncodableValue>(std::move(value)));
  }
  return EncodableValue(std::move(map));
}

JsonValue::FromJson arrayFromJson(const json& array) {
  EncodableList list;
  list.reserve(array.size());
  for (const auto& element : array) {
    auto value = JsonValue::fromJson(element);
    if (auto* error = std::get_if<std::string>(&value))
      return *error;
    list.push_back(std::get<EncodableValue>(std::move(value)));
  }
  return EncodableValue(std::move(list));
}

// The writers below produce, byte for byte, the compact dump of what toJson makes of a value,
// without building that document.

void writeFloat(double value, std::string& out) {
  if (std::isfinite(value)) {
    appendJsonFloat(value, out);
  } else {
    out += floatToJson(value).dump();  // rare: the tagged form, as toJson spells it
  }
}

// Leaves the object open: the caller appends the payload and then the closing brace. The tag goes
// in unescaped, so a tag name must not need JSON escaping.
void openTagged(const char* tag, std::string& out) {
  out += "{\"";
  out += tag;
  out += "\":";
}

template <class T>
void writeNumbers(const char* tag, const std::vector<T>& numbers, std::string& out) {
  openTagged(tag, out);
  out += '[';
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0)
      out += ',';
    if constexpr (std::is_floating_point_v<T>) {
      writeFloat(static_cast<double>(numbers[i]), out);
    } else {
      appendJsonInteger(numbers[i], out);
    }
  }
  out += "]}";
}

// A nlohmann::json object sorts its keys, so for a plain map the text matches toJson's only if the
// map yields its string keys in that same order. Otherwise both follow the map's own order, as in
// {"$map":[[1,"a"],[2,"b"]]}.
void writeMap(const EncodableMap& map, std::string& out) {
  const bool plain = isPlainObject(map);
  if (!plain)
    openTagged(kMap, out);
  out += plain ? '{' : '[';
  for (auto entry = map.begin(); entry != map.end(); ++entry) {
    if (entry != map.begin())
      out += ',';
    if (plain) {
      appendJsonString(std::get<std::string>(entry->first), out);
      out += ':';
      JsonValue::write(entry->second, out);
    } else {
      out += '[';
      JsonValue::write(entry->first, out);
      out += ',';
      JsonValue::write(entry->second, out);
      out += ']';
    }
  }
  out += plain ? "}" : "]}";
}

template <class T>
void writeHeld(const T& held, std::string& out) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    out += "null";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += held ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    appendJsonInteger(held, out);
  } else if constexpr (std::is_same_v<T, double>) {
    writeFloat(held, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    appendJsonString(held, out);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    openTagged(kUint8, out);
    out += '"';
    appendBase64(held, out);
    out += "\"}";
  } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
    writeNumbers(kInt32, held, out);
  } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
    writeNumbers(kInt64, held, out);
  } else if constexpr (std::is_same_v<T, std::vector<float>>) {
    writeNumbers(kFloat32, held, out);
  } else if constexpr (std::is_same_v<T, std::vector<double>>) {
    writeNumbers(kFloat64, held, out);
  } else if constexpr (std::is_same_v<T, EncodableList>) {
    out += '[';
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i > 0)
        out += ',';
      JsonValue::write(held[i], out);
    }
    out += ']';
  } else {
    // An alternative that no branch above handles stops the build here instead of being written as
    // a map.
    static_assert(std::is_same_v<T, EncodableMap>);
    writeMap(held, out);
  }
}

}  // namespace

// The visitor names json as its return type because std::visit needs one type from every
// alternative, while the branches return nullptr, bools, numbers, strings and documents.
json JsonValue::toJson(const EncodableValue& value) {
  return std::visit(
      [](const auto& held) -> json {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return floatToJson(held);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          return json{{kUint8, encodeBase64(held)}};
        } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
          return numbersToJson(kInt32, held);
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          return numbersToJson(kInt64, held);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          return numbersToJson(kFloat32, held);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return numbersToJson(kFloat64, held);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          json array = json::array();
          for (const auto& element : held)
            array.push_back(toJson(element));
          return array;
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          return mapToJson(held);
        } else {
          return held;  // bool, int32_t, int64_t, std::string
        }
      },
      static_cast<const host::EncodableVariant&>(value));
}

JsonValue::FromJson JsonValue::fromJson(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return EncodableValue();
    case json::value_t::boolean:
      return EncodableValue(value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return integerFromJson(value);
    // Floats keep their kind on the way back: 2.0 arrives here and gives a float64, while 2 took
    // the integer case above.
    case json::value_t::number_float:
      return EncodableValue(value.get<double>());
    case json::value_t::string:
      // The EncodableValue wrapper matters: a bare std::string would select the error alternative
      // of FromJson.
      return EncodableValue(value.get<std::string>());
    case json::value_t::array:
      return arrayFromJson(value);
    case json::value_t::object:
      return objectFromJson(value);
    // Binary and discarded values, which nlohmann::json can hold but JSON text cannot spell.
    default:
      return std::string("a JSON value that the codec cannot carry");
  }
}

void JsonValue::write(const EncodableValue& value, std::string& out) {
  std::visit([&out](const auto& held) { writeHeld(held, out); },
             static_cast<const host::EncodableVariant&>(value));
}

// The members are written by hand in a fixed order: method, channel, arguments. The final newline
// is the only one in the line, because the writers add no whitespace and appendJsonString escapes
// control characters, so a reader can split the stream at newlines.
void JsonValue::appendEventLine(const host::MethodCall& event, const std::string* channel,
                                std::string& out) {
  out += "{\"method\":";
  appendJsonString(event.method(), out);
  if (channel != nullptr) {
    out += ",\"channel\":";
    appendJsonString(*channel, out);
  }
  out += ",\"arguments\":";
  write(event.arguments(), out);
  out += "}\n";
}

std::string JsonValue::eventLine(const host::MethodCall& event, const std::string* channel) {
  std::string out;
  appendEventLine(event, channel, out);
  return out;
}

}  // namespace ostrel
