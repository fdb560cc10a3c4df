#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

#include <ostrel/host/binary_messenger.h>
#include <ostrel/host/encodable_value.h>
#include <ostrel/host/encoded_message.h>
#include <ostrel/host/method_call.h>
#include <ostrel/host/reply.h>

namespace ostrel::host {

// Why a message could not be decoded, and where: `offset` is the byte at which decoding failed.
struct CodecError {
  std::size_t offset = 0;
  std::string reason;
  // "at byte N: reason"
  std::string describe() const;
};

// Either a decoded value or the error that stopped decoding; never a partial value.
template <class T>
using Decoded = std::variant<T, CodecError>;

// Why a value cannot be encoded (a string that is not valid UTF-8). Thrown by the encoders
// before any byte is written, so nothing half-encoded ever reaches the wire.
class UnencodableValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The engine's standard message codec, byte for byte (see the design notes for the wire format).
// Every encoder throws UnencodableValue for a value the other side could not read, and
// std::length_error for a size beyond 2^32-1. Stateless; safe from any thread.
class StandardMessageCodec {
 public:
  // Lists and maps nested deeper than this do not decode, so that no message can exhaust the
  // stack of the thread that decodes it. Other readers of outside input keep to the same limit.
  static constexpr int kMaxDepth = 512;

  static ByteBuffer encode(const EncodableValue& value);
  // Appends the encoding of `value` to `out`; alignment counts from the start of `out`.
  static void encodeInto(const EncodableValue& value, ByteBuffer& out);
  // The same bytes as segments: byte lists of at least EncodedMessage::kByReferenceMinimum are
  // moved out of `value` into the message instead of copied.
  static EncodedMessage encodeSegmented(EncodableValue value);
  // Decodes exactly one value that fills the whole message. Running out of memory on the way is a
  // CodecError too.
  static Decoded<EncodableValue> decode(std::span<const uint8_t> message);
};

// The standard method codec: method calls and reply envelopes on top of the message codec.
class StandardMethodCodec {
 public:
  static ByteBuffer encodeMethodCall(const MethodCall& call);
  // The same bytes without building a MethodCall, so large arguments are not copied first.
  static ByteBuffer encodeMethodCall(const std::string& method, const EncodableValue& arguments);
  // As segments, moving the large byte lists out of `arguments` (see encodeSegmented).
  static EncodedMessage encodeSegmentedMethodCall(const std::string& method,
                                                  EncodableValue arguments);
  static Decoded<MethodCall> decodeMethodCall(std::span<const uint8_t> message);
  // Decodes a message it consumes: a body that the message alone holds becomes the decoded
  // byte list without a copy.
  static Decoded<MethodCall> decodeSegmentedMethodCall(EncodedMessage message);

  static ByteBuffer encodeSuccessEnvelope(const EncodableValue& result);
  static ByteBuffer encodeErrorEnvelope(const std::string& code,
                                        const std::optional<std::string>& message,
                                        const EncodableValue& details);
  // Encodes any outcome; not-implemented is the empty buffer.
  static ByteBuffer encodeReply(const ReplyOutcome& outcome);
  // Decodes a reply envelope; the empty buffer decodes as not-implemented.
  static Decoded<ReplyOutcome> decodeReply(std::span<const uint8_t> envelope);
};

}  // namespace ostrel::host