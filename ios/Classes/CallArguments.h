#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/host/encodable_value.h>

namespace ostrel::plugin {

// The argument map of one inbound call, read by name with the conversions of the channel
// protocol: a value of another kind than asked for counts as absent. Numbers convert only
// without loss (8080.0 reads as the integer 8080, 8080.5 as no integer; the integer 30 reads as
// 30.0), and a string is never a number.
//
// Threads: a value type; used on the platform thread.
class CallArguments {
 public:
  // The arguments of `value`, or nullopt when it is not a map whose keys are all strings.
  static std::optional<CallArguments> from(const host::EncodableValue& value);

  std::optional<std::string> string(const std::string& name) const;
  std::optional<int64_t> integer(const std::string& name) const;
  std::optional<double> floatingPoint(const std::string& name) const;
  // A map whose keys are all strings; one other key makes the whole map absent.
  std::optional<host::EncodableMap> stringKeyedMap(const std::string& name) const;
  // The raw bytes of typed data of any element type, as the typed data holds them; a plain
  // list or a string is no typed data.
  std::optional<std::vector<uint8_t>> typedDataBytes(const std::string& name) const;

 private:
  explicit CallArguments(const host::EncodableMap& map) : map_(&map) {}
  const host::EncodableValue* find(const std::string& name) const;

  const host::EncodableMap* map_;
};

}  // namespace ostrel::plugin
