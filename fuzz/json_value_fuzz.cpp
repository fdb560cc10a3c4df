// Serve mode's JSON conversion on arbitrary text. Text that is JSON and converts to a codec
// value must convert back to JSON that converts to an equal value; the direct writer must write
// the same JSON as the tree; and the value must survive the codec.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include <ostrel/host/standard_codec.h>

#include "fuzz_check.h"
#include "serve/json_value.h"

namespace {

using nlohmann::json;
using ostrel::JsonValue;
using ostrel::host::EncodableValue;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const json parsed = json::parse(data, data + size, nullptr, false);
  if (parsed.is_discarded())
    return 0;
  const JsonValue::FromJson converted = JsonValue::fromJson(parsed);
  const auto* value = std::get_if<EncodableValue>(&converted);
  if (value == nullptr)
    return 0;

  const json back = JsonValue::toJson(*value);
  const JsonValue::FromJson reconverted = JsonValue::fromJson(back);
  const auto* second = std::get_if<EncodableValue>(&reconverted);
  FUZZ_REQUIRE(second != nullptr, "JSON written for a value converts back");
  FUZZ_REQUIRE((*value <=> *second) == 0, "JSON written for a value converts to an equal value");

  std::string written;
  JsonValue::write(*value, written);
  FUZZ_REQUIRE(json::parse(written, nullptr, false) == back,
               "the direct writer writes the same JSON as the tree");

  auto decoded = ostrel::host::StandardMessageCodec::decode(
      ostrel::host::StandardMessageCodec::encode(*value));
  const auto* carried = std::get_if<EncodableValue>(&decoded);
  FUZZ_REQUIRE(carried != nullptr && (*carried <=> *value) == 0,
               "a converted value survives the codec");
  return 0;
}
