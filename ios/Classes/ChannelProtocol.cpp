/*
 * Checks the arguments of a call by trying to read each required field as a string, and words the
 * refusal.
 */
#include "ChannelProtocol.h"

#include "CallArguments.h"

namespace ostrel::plugin::protocol {

std::optional<std::string> argumentsRefusal(const std::string& method,
                                            const host::EncodableValue& arguments) {
  const std::optional<CallArguments> fields = CallArguments::from(arguments);
  if (!fields)
    return "the arguments must be a map with string keys";
  const auto mustBeString = [&](const char* name) -> std::optional<std::string> {
    if (fields->string(name))
      return std::nullopt;
    return "\"" + std::string(name) + "\" must be a string";
  };
  // The first failure wins, in the order key, method, url: a request with an integer key and no
  // url is told only about the key.
  auto refusal = mustBeString(arg::kKey);
  if (!refusal && method == kRequest) {
    refusal = mustBeString(arg::kMethod);
    if (!refusal)
      refusal = mustBeString(arg::kURL);
  }
  return refusal;
}

}  // namespace ostrel::plugin::protocol
