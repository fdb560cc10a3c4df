// The standard codec on arbitrary bytes. The first byte picks what the rest is decoded as: a
// value, a method call or a reply envelope. Whatever decodes must re-encode to bytes that decode
// again to an equal value, and re-encoding that gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>

#include <ostrel/host/standard_codec.h>

#include "fuzz_check.h"

namespace {

using ostrel::host::EncodableValue;
using ostrel::host::ReplyOutcome;
using ostrel::host::StandardMessageCodec;
using ostrel::host::StandardMethodCodec;

// The value as the encoder writes it: an int64 that fits in 32 bits is written as an int32, so it
// comes back as one. Map entries are re-entered in order, a later key replacing an equal earlier
// one as the decoder does.
EncodableValue normalized(const EncodableValue& value) {
  if (const auto* number = std::get_if<int64_t>(&value)) {
    if (*number >= std::numeric_limits<int32_t>::min() &&
        *number <= std::numeric_limits<int32_t>::max()) {
      return EncodableValue(static_cast<int32_t>(*number));
    }
  } else if (const auto* list = std::get_if<ostrel::host::EncodableList>(&value)) {
    ostrel::host::EncodableList out;
    out.reserve(list->size());
    for (const auto& element : *list)
      out.push_back(normalized(element));
    return EncodableValue(std::move(out));
  } else if (const auto* map = std::get_if<ostrel::host::EncodableMap>(&value)) {
    ostrel::host::EncodableMap out;
    for (const auto& [key, element] : *map)
      out.insert_or_assign(normalized(key), normalized(element));
    return EncodableValue(std::move(out));
  }
  return value;
}

// Equal once normalized; NaN equals NaN under the codec's total order.
bool same(const EncodableValue& decoded, const EncodableValue& again) {
  return (normalized(decoded) <=> again) == 0;
}

bool same(const ReplyOutcome& a, const ReplyOutcome& b) {
  return a.kind == b.kind && same(a.result, b.result) && a.errorCode == b.errorCode &&
         a.errorMessage == b.errorMessage && same(a.errorDetails, b.errorDetails);
}

void checkValue(std::span<const uint8_t> message) {
  auto decoded = StandardMessageCodec::decode(message);
  const auto* value = std::get_if<EncodableValue>(&decoded);
  if (value == nullptr)
    return;
  const ostrel::host::ByteBuffer encoded = StandardMessageCodec::encode(*value);
  auto again = StandardMessageCodec::decode(encoded);
  const auto* second = std::get_if<EncodableValue>(&again);
  FUZZ_REQUIRE(second != nullptr, "a re-encoded value decodes");
  FUZZ_REQUIRE(same(*value, *second), "a re-encoded value decodes to an equal value");
  FUZZ_REQUIRE(
      StandardMessageCodec::encode(*second) == StandardMessageCodec::encode(normalized(*value)),
      "equal values encode to the same bytes");
}

void checkMethodCall(std::span<const uint8_t> message) {
  auto decoded = StandardMethodCodec::decodeMethodCall(message);
  const auto* call = std::get_if<ostrel::host::MethodCall>(&decoded);
  if (call == nullptr)
    return;
  const ostrel::host::ByteBuffer encoded = StandardMethodCodec::encodeMethodCall(*call);
  auto again = StandardMethodCodec::decodeMethodCall(encoded);
  const auto* second = std::get_if<ostrel::host::MethodCall>(&again);
  FUZZ_REQUIRE(second != nullptr, "a re-encoded method call decodes");
  FUZZ_REQUIRE(second->method() == call->method(), "a method call keeps its name");
  FUZZ_REQUIRE(same(call->arguments(), second->arguments()), "a method call keeps its arguments");
  FUZZ_REQUIRE(
      StandardMethodCodec::encodeMethodCall(*second) ==
          StandardMethodCodec::encodeMethodCall(call->method(), normalized(call->arguments())),
      "equal method calls encode to the same bytes");
}

void checkReply(std::span<const uint8_t> envelope) {
  auto decoded = StandardMethodCodec::decodeReply(envelope);
  const auto* outcome = std::get_if<ReplyOutcome>(&decoded);
  if (outcome == nullptr)
    return;
  const ostrel::host::ByteBuffer encoded = StandardMethodCodec::encodeReply(*outcome);
  auto again = StandardMethodCodec::decodeReply(encoded);
  const auto* second = std::get_if<ReplyOutcome>(&again);
  FUZZ_REQUIRE(second != nullptr, "a re-encoded reply decodes");
  FUZZ_REQUIRE(same(*outcome, *second), "a re-encoded reply decodes to an equal outcome");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::span<const uint8_t> message(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkValue(message);
      break;
    case 1:
      checkMethodCall(message);
      break;
    default:
      checkReply(message);
      break;
  }
  return 0;
}
