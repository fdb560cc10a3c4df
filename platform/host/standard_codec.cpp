#include <ostrel/host/standard_codec.h>

#include <ostrel/text/utf8.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace ostrel::host {

static_assert(std::endian::native == std::endian::little,
              "the wire format is little-endian and is copied to and from memory as it stands");

namespace {

enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

constexpr uint8_t kSize16 = 254;
constexpr uint8_t kSize32 = 255;
constexpr uint8_t kEnvelopeSuccess = 0;
constexpr uint8_t kEnvelopeError = 1;
constexpr int kMaxDepth = StandardMessageCodec::kMaxDepth;
// A list reserves at most this many elements ahead; beyond it, it grows as its elements arrive.
// Every element takes at least one byte, but a small byte can become a large value: reserving all
// a count claims would let each level of a nested message ask for many times the bytes that follow.
constexpr std::size_t kListReserveLimit = 1024;

// ---- Encoding ----------------------------------------------------------------------------------
//
// One walk over the value serves every sink: a Counter that only advances a position (to size
// the buffer exactly, so a large payload is never moved by a reallocation, and to check every
// string before a byte is written), an Appender that writes one buffer, and a SegmentAppender
// that writes an EncodedMessage, taking large byte lists out of a value it may consume.

class Counter {
 public:
  explicit Counter(std::size_t start) : position_(start) {}
  std::size_t position() const { return position_; }
  // The bytes that a SegmentAppender would carry by reference.
  std::size_t byReference() const { return byReference_; }
  void byte(uint8_t) { ++position_; }
  void bytes(const void*, std::size_t count) { position_ += count; }
  void zeros(std::size_t count) { position_ += count; }
  void text(const std::string& text) {
    const std::size_t bad = text::firstInvalidUtf8(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (bad != text.size()) {
      throw UnencodableValue("a string is not valid UTF-8 (at byte " + std::to_string(bad) +
                             " of " + std::to_string(text.size()) + ")");
    }
    position_ += text.size();
  }
  void body(const ByteBuffer& list) {
    position_ += list.size();
    if (list.size() >= EncodedMessage::kByReferenceMinimum)
      byReference_ += list.size();
  }

 private:
  std::size_t position_;
  std::size_t byReference_ = 0;
};

class Appender {
 public:
  explicit Appender(ByteBuffer& out) : out_(out) {}
  std::size_t position() const { return out_.size(); }
  void byte(uint8_t value) { out_.push_back(value); }
  void bytes(const void* data, std::size_t count) {
    const auto* first = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), first, first + count);
  }
  void zeros(std::size_t count) { out_.insert(out_.end(), count, 0); }
  void text(const std::string& text) { bytes(text.data(), text.size()); }
  void body(const ByteBuffer& list) { bytes(list.data(), list.size()); }

 private:
  ByteBuffer& out_;  // the caller's buffer; an appender lives within one encoding call
};

class SegmentAppender {
 public:
  explicit SegmentAppender(EncodedMessage& out)
      : out_(out), ownAppender_(out.ownBytesForAppending()) {}
  std::size_t position() const { return out_.size(); }
  void byte(uint8_t value) { ownAppender_.byte(value); }
  void bytes(const void* data, std::size_t count) { ownAppender_.bytes(data, count); }
  void zeros(std::size_t count) { ownAppender_.zeros(count); }
  void text(const std::string& text) { ownAppender_.text(text); }
  void body(const ByteBuffer& list) { ownAppender_.body(list); }
  void body(ByteBuffer& list) {
    if (list.size() >= EncodedMessage::kByReferenceMinimum) {
      out_.appendBody(std::move(list));
    } else {
      ownAppender_.body(list);
    }
  }

 private:
  EncodedMessage& out_;  // the caller's message; an appender lives within one encoding call
  Appender ownAppender_;
};

// `Value` is a T, const or not.
template <class Value, class T>
concept Holds = std::is_same_v<std::remove_const_t<Value>, T>;

template <class Sink>
class Encoder {
 public:
  explicit Encoder(Sink& sink) : sink_(sink) {}

  // Walks a const value, or a value it may take byte lists out of (SegmentAppender only).
  template <class Value>
  void value(Value& value) {
    using Variant =
        std::conditional_t<std::is_const_v<Value>, const EncodableVariant, EncodableVariant>;
    std::visit([this](auto& held) { write(held); }, static_cast<Variant&>(value));
  }

  void string(const std::string& text) {
    sink_.byte(kString);
    size(text.size());
    sink_.text(text);
  }

  void byte(uint8_t value) { sink_.byte(value); }

 private:
  void write(std::monostate) { sink_.byte(kNull); }
  void write(bool flag) { sink_.byte(flag ? kTrue : kFalse); }
  void write(int32_t number) { scalar(kInt32, number); }
  void write(int64_t number) {
    if (number >= std::numeric_limits<int32_t>::min() &&
        number <= std::numeric_limits<int32_t>::max()) {
      write(static_cast<int32_t>(number));
    } else {
      scalar(kInt64, number);
    }
  }
  void write(double number) {
    sink_.byte(kFloat64);
    align(sizeof(double));
    sink_.bytes(&number, sizeof number);
  }
  void write(const std::string& text) { string(text); }
  template <Holds<std::vector<uint8_t>> Bytes>
  void write(Bytes& list) {
    sink_.byte(kUint8List);
    size(list.size());
    sink_.body(list);
  }
  void write(const std::vector<int32_t>& list) { typedList(kInt32List, list); }
  void write(const std::vector<int64_t>& list) { typedList(kInt64List, list); }
  void write(const std::vector<double>& list) { typedList(kFloat64List, list); }
  void write(const std::vector<float>& list) { typedList(kFloat32List, list); }
  template <Holds<EncodableList> List>
  void write(List& list) {
    sink_.byte(kList);
    size(list.size());
    for (auto& element : list)
      value(element);
  }
  template <Holds<EncodableMap> Map>
  void write(Map& map) {
    sink_.byte(kMap);
    size(map.size());
    for (auto& [key, element] : map) {
      value(key);
      value(element);
    }
  }

  template <class T>
  void scalar(Type type, T number) {
    sink_.byte(type);
    sink_.bytes(&number, sizeof number);
  }

  template <class T>
  void typedList(Type type, const std::vector<T>& list) {
    sink_.byte(type);
    size(list.size());
    align(sizeof(T));
    sink_.bytes(list.data(), list.size() * sizeof(T));
  }

  void size(std::size_t count) {
    if (count < kSize16) {
      sink_.byte(static_cast<uint8_t>(count));
    } else if (count <= std::numeric_limits<uint16_t>::max()) {
      sink_.byte(kSize16);
      auto narrow = static_cast<uint16_t>(count);
      sink_.bytes(&narrow, sizeof narrow);
    } else if (count <= std::numeric_limits<uint32_t>::max()) {
      sink_.byte(kSize32);
      auto narrow = static_cast<uint32_t>(count);
      sink_.bytes(&narrow, sizeof narrow);
    } else {
      throw std::length_error("standard codec: a size above 2^32-1 cannot be encoded");
    }
  }

  void align(std::size_t width) {
    if (auto misalignment = sink_.position() % width; misalignment != 0) {
      sink_.zeros(width - misalignment);
    }
  }

  Sink& sink_;  // the caller's appender, which outlives this encoder (both are locals of a call)
};

// Encodes what `emit` writes into `out` after its current end, with exactly one allocation.
template <class Emit>
void encodeAppending(ByteBuffer& out, Emit emit) {
  Counter counter(out.size());
  Encoder<Counter> measure(counter);
  emit(measure);
  // Exact for a fresh buffer; geometric when a caller keeps appending to the same one.
  if (counter.position() > out.capacity()) {
    out.reserve(std::max(counter.position(), 2 * out.capacity()));
  }
  Appender appender(out);
  Encoder<Appender> encoder(appender);
  emit(encoder);
}

template <class Emit>
ByteBuffer encodeFresh(Emit emit) {
  ByteBuffer out;
  encodeAppending(out, emit);
  return out;
}

// Encodes what `emit` writes as segments; its own bytes take exactly one allocation.
template <class Emit>
EncodedMessage encodeSegments(Emit emit) {
  Counter counter(0);
  Encoder<Counter> measure(counter);
  emit(measure);
  EncodedMessage out;
  out.ownBytesForAppending().reserve(counter.position() - counter.byReference());
  SegmentAppender appender(out);
  Encoder<SegmentAppender> encoder(appender);
  emit(encoder);
  return out;
}

// ---- Decoding ----------------------------------------------------------------------------------

struct DecodeFailure {
  CodecError error;
};

// Reads values from one message, tracking the absolute offset so that alignment and error
// positions count from the message's first byte. Any fault throws DecodeFailure, which the
// public entry points turn into a CodecError; no partially built value escapes.
//
// A segmented message is read as its plain encoding would be: its own bytes in order, and each
// body where a byte list's payload begins. From a message it may consume, a body's buffer is
// taken over instead of copied.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> message) : own_(message), size_(message.size()) {}
  explicit Decoder(EncodedMessage& message)
      : own_(message.ownBytes()),
        inserts_(message.inserts()),
        source_(&message),
        size_(message.size()) {}

  std::size_t offset() const { return ownOffset_ + bodyBytesRead_; }
  bool atEnd() const { return left() == 0; }

  [[noreturn]] void fail(std::size_t at, std::string reason) const {
    throw DecodeFailure{CodecError{at, std::move(reason)}};
  }

  void expectEnd() const {
    if (!atEnd())
      fail(offset(), std::to_string(left()) + " trailing bytes after the value");
  }

  uint8_t byte(const char* what) { return *take(1, what); }

  EncodableValue value() {
    const std::size_t start = offset();
    const uint8_t type = byte("a type byte");
    switch (type) {
      case kNull:
        return EncodableValue();
      case kTrue:
        return EncodableValue(true);
      case kFalse:
        return EncodableValue(false);
      case kInt32:
        return EncodableValue(scalar<int32_t>("an int32"));
      case kInt64:
        return EncodableValue(scalar<int64_t>("an int64"));
      case kLargeInt:
      case kString:
        return EncodableValue(string());
      case kFloat64:
        align(sizeof(double), "a float64");
        return EncodableValue(scalar<double>("a float64"));
      case kUint8List:
        return EncodableValue(byteList());
      case kInt32List:
        return EncodableValue(typedList<int32_t>("an Int32List"));
      case kInt64List:
        return EncodableValue(typedList<int64_t>("an Int64List"));
      case kFloat64List:
        return EncodableValue(typedList<double>("a Float64List"));
      case kFloat32List:
        return EncodableValue(typedList<float>("a Float32List"));
      case kList:
        return EncodableValue(list(start));
      case kMap:
        return EncodableValue(map(start));
      default:
        fail(start, "unknown type byte " + std::to_string(type));
    }
  }

  // The payload of a string or large integer, after its type byte.
  std::string string() {
    const std::size_t length = size("a string");
    const std::size_t start = offset();
    const uint8_t* data = take(length, "a string");
    std::span<const uint8_t> text(data, length);
    if (std::size_t bad = text::firstInvalidUtf8(text); bad != length) {
      fail(start + bad, "invalid UTF-8 in a string");
    }
    return std::string(reinterpret_cast<const char*>(data), length);
  }

 private:
  std::size_t left() const { return size_ - offset(); }

  bool atBody() const {
    return nextInsert_ < inserts_.size() && inserts_[nextInsert_].at == ownOffset_;
  }

  const uint8_t* take(std::size_t count, const char* what) {
    if (count > left()) {
      fail(offset(), std::string(what) + " needs " + std::to_string(count) +
                         " bytes but the message ends after " + std::to_string(left()));
    }
    const std::size_t ownLeft =
        (nextInsert_ < inserts_.size() ? inserts_[nextInsert_].at : own_.size()) - ownOffset_;
    if (count > ownLeft)
      fail(offset(), std::string(what) + " runs into a body that is not a byte list's payload");
    const uint8_t* data = own_.data() + ownOffset_;
    ownOffset_ += count;
    return data;
  }

  template <class T>
  T scalar(const char* what) {
    T number;
    std::memcpy(&number, take(sizeof number, what), sizeof number);
    return number;
  }

  std::size_t size(const char* what) {
    const uint8_t first = byte(what);
    if (first < kSize16)
      return first;
    if (first == kSize16)
      return scalar<uint16_t>(what);
    return scalar<uint32_t>(what);
  }

  void align(std::size_t width, const char* what) {
    if (auto misalignment = offset() % width; misalignment != 0)
      take(width - misalignment, what);
  }

  // A Uint8List's payload: one of the message's bodies when one begins here, else own bytes.
  std::vector<uint8_t> byteList() {
    const std::size_t count = size("a Uint8List");
    if (!atBody()) {
      const uint8_t* data = take(count, "a Uint8List");
      return std::vector<uint8_t>(data, data + count);
    }
    const std::size_t bodySize = inserts_[nextInsert_].body->size();
    if (bodySize != count) {
      fail(offset(), "a Uint8List of " + std::to_string(count) + " bytes meets a body of " +
                         std::to_string(bodySize));
    }
    bodyBytesRead_ += bodySize;
    return source_->takeBody(nextInsert_++);
  }

  template <class T>
  std::vector<T> typedList(const char* what) {
    const std::size_t count = size(what);
    align(sizeof(T), what);
    const uint8_t* data = take(count * sizeof(T), what);
    std::vector<T> list(count);
    if (count > 0)
      std::memcpy(list.data(), data, count * sizeof(T));
    return list;
  }

  // Each element takes at least one byte, so a count beyond the bytes left is refused before
  // anything is allocated for it.
  std::size_t elementCount(std::size_t perElement, const char* what) {
    const std::size_t at = offset();
    const std::size_t count = size(what);
    if (count * perElement > left()) {
      fail(at, std::string(what) + " of " + std::to_string(count) +
                   " elements runs past the end of the message");
    }
    return count;
  }

  void enter(std::size_t start) {
    if (++depth_ > kMaxDepth) {
      fail(start, "containers nested deeper than " + std::to_string(kMaxDepth));
    }
  }

  EncodableList list(std::size_t start) {
    enter(start);
    const std::size_t count = elementCount(1, "a list");
    EncodableList elements;
    elements.reserve(std::min(count, kListReserveLimit));
    for (std::size_t i = 0; i < count; ++i)
      elements.push_back(value());
    --depth_;
    return elements;
  }

  EncodableMap map(std::size_t start) {
    enter(start);
    EncodableMap pairs;
    for (std::size_t i = elementCount(2, "a map"); i > 0; --i) {
      EncodableValue key = value();
      // A repeated key keeps its last value, as a map literal would.
      pairs.insert_or_assign(std::move(key), value());
    }
    --depth_;
    return pairs;
  }

  std::span<const uint8_t> own_;
  std::span<const EncodedMessage::Insert> inserts_;
  EncodedMessage* source_ = nullptr;  // set when there are bodies to take
  std::size_t size_;                  // of the whole message, bodies included
  std::size_t ownOffset_ = 0;
  std::size_t nextInsert_ = 0;
  std::size_t bodyBytesRead_ = 0;
  int depth_ = 0;
};

// `source` is a span of bytes, or an EncodedMessage the decoder may consume.
template <class T, class Source, class Read>
Decoded<T> decodeWith(Source&& source, Read read) {
  Decoder decoder(source);
  try {
    T result = read(decoder);
    decoder.expectEnd();
    return result;
  } catch (DecodeFailure& failure) {
    return std::move(failure.error);
  } catch (const std::bad_alloc&) {
    return CodecError{decoder.offset(), "not enough memory to decode the message"};
  }
}

ReplyOutcome readErrorEnvelope(Decoder& decoder) {
  ReplyOutcome outcome;
  outcome.kind = ReplyOutcome::Kind::error;
  const std::size_t codeAt = decoder.offset();
  EncodableValue code = decoder.value();
  if (!std::holds_alternative<std::string>(code))
    decoder.fail(codeAt, "error code is not a string");
  outcome.errorCode = std::move(std::get<std::string>(code));

  const std::size_t messageAt = decoder.offset();
  EncodableValue message = decoder.value();
  if (auto* text = std::get_if<std::string>(&message)) {
    outcome.errorMessage = std::move(*text);
  } else if (!message.isNull()) {
    decoder.fail(messageAt, "error message is neither a string nor null");
  }
  outcome.errorDetails = decoder.value();

  // An optional stack trace may follow; it is checked but not kept.
  if (!decoder.atEnd()) {
    const std::size_t traceAt = decoder.offset();
    EncodableValue trace = decoder.value();
    if (!trace.isNull() && !std::holds_alternative<std::string>(trace)) {
      decoder.fail(traceAt, "error stack trace is neither a string nor null");
    }
  }
  return outcome;
}

MethodCall readMethodCall(Decoder& decoder) {
  const std::size_t nameAt = decoder.offset();
  EncodableValue name = decoder.value();
  if (!std::holds_alternative<std::string>(name)) {
    decoder.fail(nameAt, "method name is not a string");
  }
  EncodableValue arguments = decoder.value();
  return MethodCall(std::move(std::get<std::string>(name)), std::move(arguments));
}

}  // namespace

std::string CodecError::describe() const {
  return "at byte " + std::to_string(offset) + ": " + reason;
}

ByteBuffer StandardMessageCodec::encode(const EncodableValue& value) {
  return encodeFresh([&value](auto& encoder) { encoder.value(value); });
}

void StandardMessageCodec::encodeInto(const EncodableValue& value, ByteBuffer& out) {
  encodeAppending(out, [&value](auto& encoder) { encoder.value(value); });
}

Decoded<EncodableValue> StandardMessageCodec::decode(std::span<const uint8_t> message) {
  return decodeWith<EncodableValue>(message, [](Decoder& decoder) { return decoder.value(); });
}

EncodedMessage StandardMessageCodec::encodeSegmented(EncodableValue value) {
  return encodeSegments([&value](auto& encoder) { encoder.value(value); });
}

ByteBuffer StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  return encodeMethodCall(call.method(), call.arguments());
}

ByteBuffer StandardMethodCodec::encodeMethodCall(const std::string& method,
                                                 const EncodableValue& arguments) {
  return encodeFresh([&](auto& encoder) {
    encoder.string(method);
    encoder.value(arguments);
  });
}

EncodedMessage StandardMethodCodec::encodeSegmentedMethodCall(const std::string& method,
                                                              EncodableValue arguments) {
  return encodeSegments([&](auto& encoder) {
    encoder.string(method);
    encoder.value(arguments);
  });
}

Decoded<MethodCall> StandardMethodCodec::decodeMethodCall(std::span<const uint8_t> message) {
  return decodeWith<MethodCall>(message, readMethodCall);
}

Decoded<MethodCall> StandardMethodCodec::decodeSegmentedMethodCall(EncodedMessage message) {
  return decodeWith<MethodCall>(message, readMethodCall);
}

ByteBuffer StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue& result) {
  return encodeFresh([&result](auto& encoder) {
    encoder.byte(kEnvelopeSuccess);
    encoder.value(result);
  });
}

ByteBuffer StandardMethodCodec::encodeErrorEnvelope(const std::string& code,
                                                    const std::optional<std::string>& message,
                                                    const EncodableValue& details) {
  return encodeFresh([&](auto& encoder) {
    encoder.byte(kEnvelopeError);
    encoder.string(code);
    if (message) {
      encoder.string(*message);
    } else {
      const EncodableValue null;
      encoder.value(null);
    }
    encoder.value(details);
  });
}

ByteBuffer StandardMethodCodec::encodeReply(const ReplyOutcome& outcome) {
  switch (outcome.kind) {
    case ReplyOutcome::Kind::success:
      return encodeSuccessEnvelope(outcome.result);
    case ReplyOutcome::Kind::error:
      return encodeErrorEnvelope(outcome.errorCode, outcome.errorMessage, outcome.errorDetails);
    case ReplyOutcome::Kind::notImplemented:
      break;
  }
  return {};
}

Decoded<ReplyOutcome> StandardMethodCodec::decodeReply(std::span<const uint8_t> envelope) {
  if (envelope.empty())
    return ReplyOutcome{};
  return decodeWith<ReplyOutcome>(envelope, [](Decoder& decoder) {
    const uint8_t kind = decoder.byte("an envelope byte");
    if (kind == kEnvelopeSuccess) {
      ReplyOutcome outcome;
      outcome.kind = ReplyOutcome::Kind::success;
      outcome.result = decoder.value();
      return outcome;
    }
    if (kind == kEnvelopeError)
      return readErrorEnvelope(decoder);
    decoder.fail(0, "unknown envelope byte " + std::to_string(kind));
  });
}

}  // namespace ostrel::host