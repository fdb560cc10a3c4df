/*
 * Converts the codec's values to JSON and back. JSON has fewer kinds than the codec, so typed
 * lists, non-finite floats and maps that no plain object can express become objects with a single
 * "$" key. toJson and fromJson work on JSON trees and recurse through the list and map helpers,
 * while write and eventLine append text directly and turn to toJson for the rarer forms. Input
 * that does not fit is reported as the string alternative of FromJson, which each level hands up
 * unchanged or with its tag in front.
 */
#include "json_value.h"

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

// A new tag needs an entry here, because isPlainObject uses the list to keep ordinary maps apart
// from tagged forms and objectFromJson uses it to recognise them. It needs a branch in
// taggedFromJson too, where whatever passes the last test is read as $float.
constexpr std::array kTaggedNames = {kUint8, kInt32, kInt64, kFloat32, kFloat64, kMap, kFloat};

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isTaggedName(const std::string& name) {
  for (const char* tagged : kTaggedNames) {
    if (name == tagged)
      return true;
  }
  return false;
}

// nlohmann writes NaN and the infinities as null, which would read back as a null value and not as
// a float.
json floatToJson(double value) {
  if (std::isnan(value))
    return json{{kFloat, "nan"}};
  if (std::isinf(value))
    return json{{kFloat, value > 0 ? "inf" : "-inf"}};
  return json(value);
}

// A map that JSON can say as an object: string keys only, and not one that reads as a tagged form.
bool isPlainObject(const EncodableMap& map) {
  // A map whose one entry is "$map": 1 would be read back as a tagged form, so it is written as
  // {"$map":[["$map",1]]}. With two or more entries such a key does no harm, since objectFromJson
  // looks for tags only in objects of size one. An empty map is plain and becomes {}.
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

// Text that is not valid UTF-8 is replaced rather than throwing half-way through a line.
std::string dumpCompact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A JSON string: printable ASCII without quote or backslash as it is, anything else escaped.
void appendString(const std::string& text, std::string& out) {
  // Bytes from 0x80 up fail this test whether char is signed or not, so text beyond ASCII takes
  // the slower path, where UTF-8 is checked. That path writes its own quotes.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += dumpCompact(json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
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
    // json::array is spelled out because nlohmann turns a braced list of [string, value] pairs
    // into an object. The return below relies on that same rule to get an object with one key.
    pairs.push_back(json::array({JsonValue::toJson(key), JsonValue::toJson(value)}));
  }
  return json{{kMap, std::move(pairs)}};
}

template <class T>
json numbersToJson(const char* tag, const std::vector<T>& numbers) {
  json array = json::array();
  for (T number : numbers) {
    if constexpr (std::is_floating_point_v<T>) {
      // Widening a float to double is exact, so narrowing it on the way back gives the same float,
      // although 0.1f shows as 0.10000000149011612.
      array.push_back(floatToJson(static_cast<double>(number)));
    } else {
      array.push_back(number);
    }
  }
  return json{{tag, std::move(array)}};
}

// An integer as the codec holds it: int32 when it fits, int64 otherwise.
JsonValue::FromJson integerFromJson(const json& number) {
  // nlohmann stores non-negative integers from parsed text as unsigned. Above 9223372036854775807
  // they would turn negative in get<int64_t>, so they are refused first.
  if (number.is_number_unsigned() &&
      number.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::string("integer out of the 64-bit range: ") + number.dump();
  }
  const auto value = number.get<int64_t>();
  // 2147483647 becomes an int32 and 2147483648 an int64. The width is not kept in JSON: an int64
  // holding 5 is written as 5 and comes back as an int32.
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    return EncodableValue(static_cast<int32_t>(value));
  }
  return EncodableValue(value);
}

std::variant<double, std::string> floatFromJson(const json& element) {
  // Integers count as floats here, so [1, 2.5] is a valid $float64 list.
  if (element.is_number())
    return element.get<double>();
  // The key is looked for before it is used, because operator[] on a const json requires that it
  // exists.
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
      // The first bad element ends the conversion; no partial list is returned.
      if (auto* error = std::get_if<std::string>(&parsed))
        return std::string(tag) + ": " + *error;
      numbers.push_back(static_cast<T>(std::get<double>(parsed)));
    } else {
      // The range check follows how nlohmann stores the number. Unsigned values are compared as
      // uint64_t, so that huge ones cannot wrap into range, and signed ones as int64_t against
      // both limits. For $int32, -2147483648 passes and 2147483648 does not; 1.0 is refused
      // because it is stored as a float.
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
    // Keys go through fromJson like values, so a key may be an integer, a list or even another
    // tagged form.
    auto key = JsonValue::fromJson(pair[0]);
    if (auto* error = std::get_if<std::string>(&key))
      return *error;
    auto value = JsonValue::fromJson(pair[1]);
    if (auto* error = std::get_if<std::string>(&value))
      return *error;
    // When a key comes twice, the later pair wins.
    map.insert_or_assign(std::get<EncodableValue>(std::move(key)),
                         std::get<EncodableValue>(std::move(value)));
  }
  return EncodableValue(std::move(map));
}

JsonValue::FromJson taggedFromJson(const std::string& tag, const json& payload) {
  if (tag == kUint8) {
    std::vector<uint8_t> bytes;
    // A failed decode may leave some bytes in the vector; they are dropped with it.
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
  // Only $float is left. The payload is wrapped again so that floatFromJson sees the form it
  // knows; {"$float":1.5} is therefore an error, since only the three words are accepted there.
  auto parsed = floatFromJson(json{{kFloat, payload}});
  if (auto* error = std::get_if<std::string>(&parsed))
    return *error;
  return EncodableValue(std::get<double>(parsed));
}

JsonValue::FromJson objectFromJson(const json& object) {
  // The payload goes to the tag's own reader without passing fromJson first. An object with a
  // second key, such as {"$int32":[1],"x":2}, is an ordinary map.
  if (object.size() == 1 && isTaggedName(object.begin().key())) {
    return taggedFromJson(object.begin().key(), object.begin().value());
  }
  EncodableMap map;
  for (const auto& [key, element] : object.items()) {
    auto value = JsonValue::fromJson(element);
    if (auto* error = std::get_if<std::string>(&value))
      return *error;
    // Keys within a JSON object are unique, so emplace has no earlier entry to lose to.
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

}  // namespace

json JsonValue::toJson(const EncodableValue& value) {
  // The visitor picks its branch at compile time from the held type. A type without a branch of
  // its own lands in the last one and has to convert to json by itself.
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
          // An int64 is written as a bare number, just like an int32.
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
    // The spelling in the text decides the kind: 1 arrives as an integer and 1.0 as a double.
    case json::value_t::number_float:
      return EncodableValue(value.get<double>());
    case json::value_t::string:
      return EncodableValue(value.get<std::string>());
    case json::value_t::array:
      return arrayFromJson(value);
    case json::value_t::object:
      return objectFromJson(value);
    // What remains is nlohmann's binary kind and the discarded value that a parse without
    // exceptions gives on failure.
    default:
      return std::string("a JSON value that the codec cannot carry");
  }
}

// Strings, byte lists, lists and plain maps are appended straight to `out`, so a large body is
// encoded in place and not copied through a JSON tree. Lists and maps recurse here, which gives
// byte lists nested inside them the same short way.
void JsonValue::write(const EncodableValue& value, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    appendString(*text, out);
  } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
    // Has to spell the tag just as kUint8 does, since fromJson recognises it by that name. Base64
    // digits need no escaping.
    out += "{\"$uint8\":\"";
    appendBase64(*bytes, out);
    out += "\"}";
  } else if (const auto* list = std::get_if<EncodableList>(&value)) {
    out += '[';
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0)
        out += ',';
      write((*list)[i], out);
    }
    out += ']';
  } else if (const auto* map = std::get_if<EncodableMap>(&value); map && isPlainObject(*map)) {
    // isPlainObject has made sure that the keys are strings, so std::get cannot throw below. Other
    // maps go through toJson with everything inside them.
    out += '{';
    for (auto entry = map->begin(); entry != map->end(); ++entry) {
      if (entry != map->begin())
        out += ',';
      appendString(std::get<std::string>(entry->first), out);
      out += ':';
      write(entry->second, out);
    }
    out += '}';
  } else {
    out += dumpCompact(toJson(value));  // small values and the rarer forms
  }
}

void JsonValue::writeString(const std::string& text, std::string& out) {
  appendString(text, out);
}

// Builds one line per event, such as {"method":"onData","arguments":null}. Line breaks inside
// strings are escaped, so the closing newline is the only one and a reader can split the output on
// it. A null `channel` leaves that field out.
std::string JsonValue::eventLine(const host::MethodCall& event, const std::string* channel) {
  std::string out = "{\"method\":";
  appendString(event.method(), out);
  if (channel != nullptr) {
    out += ",\"channel\":";
    appendString(*channel, out);
  }
  out += ",\"arguments\":";
  write(event.arguments(), out);
  out += "}\n";
  return out;
}

std::string encodeBase64(const std::vector<uint8_t>& bytes) {
  std::string text;
  appendBase64(bytes, text);
  return text;
}

void appendBase64(const std::vector<uint8_t>& bytes, std::string& out) {
  const std::size_t start = out.size();
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and no bytes
  // give none.
  const std::size_t encodedSize = (bytes.size() + 2) / 3 * 4;
  // Room for the rest of the line too, so that closing it does not copy the text once more.
  constexpr std::size_t kRoomAfter = 256;
  out.reserve(start + encodedSize + kRoomAfter);
  out.resize(start + encodedSize);
  char* to = out.data() + start;
  const uint8_t* from = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, to += 4) {
    // Three bytes form 24 bits, which are cut into four digits of six bits, highest first.
    const uint32_t group = uint32_t{from[i]} << 16 | uint32_t{from[i + 1]} << 8 | from[i + 2];
    to[0] = kBase64Alphabet[group >> 18];
    to[1] = kBase64Alphabet[(group >> 12) & 63];
    to[2] = kBase64Alphabet[(group >> 6) & 63];
    to[3] = kBase64Alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    // The second byte is read only when it exists; otherwise its bits are zero, as decodeBase64
    // demands.
    const uint32_t group =
        uint32_t{from[whole]} << 16 | (rest == 2 ? uint32_t{from[whole + 1]} << 8 : 0);
    to[0] = kBase64Alphabet[group >> 18];
    to[1] = kBase64Alphabet[(group >> 12) & 63];
    to[2] = rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    to[3] = '=';
  }
}

bool decodeBase64(const std::string& text, std::vector<uint8_t>& bytes) {
  // Text without its padding is refused here, before `bytes` is touched. Later failures leave
  // `bytes` with whatever was decoded up to then.
  if (text.size() % 4 != 0)
    return false;
  std::array<int8_t, 256> digits;
  digits.fill(-1);
  for (int8_t d = 0; d < 64; ++d)
    digits[static_cast<uint8_t>(kBase64Alphabet[d])] = d;
  std::size_t padding = 0;
  // The size is a multiple of four and not zero here, so size() - 2 is a valid index.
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
    // A full group is complete after its fourth digit. `group` is not reset, because the casts
    // keep only the bits of the latest four digits.
    if (i % 4 == 3) {
      bytes.push_back(static_cast<uint8_t>(group >> 16));
      bytes.push_back(static_cast<uint8_t>(group >> 8));
      bytes.push_back(static_cast<uint8_t>(group));
    }
  }
  if (padding == 2) {
    // "TQ==" has the digits 19 and 16, so group is 1232: shifted by 4 it gives 77, the letter M,
    // and its low four bits are zero. "TR==" would give the same byte but is refused for its spare
    // bit.
    bytes.push_back(static_cast<uint8_t>(group >> 4));
    if ((group & 0xF) != 0)
      return false;
  } else if (padding == 1) {
    // Three digits hold 18 bits: two bytes and two spare bits. "TWE=" gives 79236, which yields 77
    // and 97, the text "Ma".
    bytes.push_back(static_cast<uint8_t>(group >> 10));
    bytes.push_back(static_cast<uint8_t>(group >> 2));
    if ((group & 0x3) != 0)
      return false;
  }
  return true;
}

}  // namespace ostrel
