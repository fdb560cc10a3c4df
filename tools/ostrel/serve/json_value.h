#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include <ostrel/host/encodable_value.h>
#include <ostrel/host/method_call.h>
#include "serve/json_text.h"

namespace ostrel {

// The mapping between the codec's values and JSON that serve mode speaks, both ways.
//
// JSON null, booleans, strings, arrays and objects are null, booleans, strings, lists and maps
// with string keys. A number with a fraction or an exponent is a float64, any other an integer
// (int32 when it fits, else int64). What JSON cannot say directly is a one-key object:
//   {"$uint8": "<base64>"}, {"$int32": [..]}, {"$int64": [..]}, {"$float32": [..]},
//   {"$float64": [..]}, {"$map": [[key, value], ...]} for a map with a key that is not a string,
//   {"$float": "nan" | "inf" | "-inf"} for a float that is not finite.
// Outbound, a string-keyed map whose only key is one of those names is written as "$map" too, so
// that every value reads back as itself.
//
// Stateless; safe from any thread.
class JsonValue {
 public:
  using FromJson = std::variant<host::EncodableValue, std::string>;  // value, or what is wrong

  static nlohmann::json toJson(const host::EncodableValue& value);
  static FromJson fromJson(const nlohmann::json& json);

  // Appends the compact text of toJson(value) to `out`, byte for byte, without building the JSON
  // document: a large "$uint8" goes straight from bytes to base64 text.
  static void write(const host::EncodableValue& value, std::string& out);

  // An event as serve mode writes it, one line with its newline, appended to `out`:
  // {"method": …, "arguments": …}, plus "channel" when `channel` is given.
  static void appendEventLine(const host::MethodCall& event, const std::string* channel,
                              std::string& out);
  static std::string eventLine(const host::MethodCall& event, const std::string* channel = nullptr);
};

}  // namespace ostrel
