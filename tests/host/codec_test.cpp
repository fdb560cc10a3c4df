/*
 * Pins the wire format of the standard message and method codecs: the exact bytes written, what is
 * read back, and the offset and reason reported for a malformed message. Small helpers build
 * expected messages from literal bytes, padding and numbers, and errorOf() brings the three
 * decoders to one optional error so that table-driven tests can share them. The memory tests place
 * an AllocationLimit around decoding, after the message is built, so the message itself does not
 * count against the cap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <ostrel/host/standard_codec.h>
#include <ostrel/text/utf8.h>
#include "allocation_limit.h"

namespace ostrel::host {
namespace {

using ::testing::HasSubstr;

// Takes ints so that numbers and character literals can be mixed in one list without narrowing
// errors; each is cut to its low eight bits.
ByteBuffer bytes(std::initializer_list<int> values) {
  ByteBuffer out;
  for (int v : values)
    out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Copies the number as the machine holds it in memory, so the expected bytes are little-endian on
// a little-endian host.
template <class T>
ByteBuffer littleEndian(T number) {
  ByteBuffer out(sizeof number);
  std::memcpy(out.data(), &number, sizeof number);
  return out;
}

ByteBuffer join(std::initializer_list<ByteBuffer> parts) {
  ByteBuffer out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Spells out alignment padding in expected messages, and serves as plain zero payload.
ByteBuffer zeros(std::size_t count) {
  return ByteBuffer(count, 0);
}

// A failed decode is recorded without ending the test, and a null value is returned so that the
// caller's comparison still runs. ASSERT macros cannot be used here, because they need a function
// returning void.
EncodableValue decodeOk(const ByteBuffer& message) {
  auto decoded = StandardMessageCodec::decode(message);
  if (auto* error = std::get_if<CodecError>(&decoded)) {
    ADD_FAILURE() << error->describe();
    return {};
  }
  return std::get<EncodableValue>(decoded);
}

// Encoding and decoding could share the same mistake and still agree, so this test covers the
// range of kinds, nesting and unusual map keys, while WritesExactBytes fixes the layout.
TEST(StandardMessageCodec, RoundTripsEveryKind) {
  const std::vector<EncodableValue> values = {
      EncodableValue(),
      EncodableValue(true),
      EncodableValue(false),
      EncodableValue(std::numeric_limits<int32_t>::min()),
      EncodableValue(int64_t{1} << 40),
      EncodableValue(-0.0),
      EncodableValue(std::numeric_limits<double>::infinity()),
      EncodableValue(""),
      EncodableValue("ascii and \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
      EncodableValue(std::vector<uint8_t>{0, 1, 254, 255}),
      EncodableValue(std::vector<int32_t>{-1, std::numeric_limits<int32_t>::max()}),
      EncodableValue(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 7}),
      EncodableValue(std::vector<float>{1.5f, -2.25f}),
      EncodableValue(std::vector<double>{3.5, -1e300}),
      EncodableValue(std::vector<double>{}),
      EncodableValue(EncodableList{EncodableValue(1), EncodableValue("two"),
                                   EncodableValue(EncodableList{EncodableValue(3.0)})}),
      EncodableValue(EncodableMap{
          {EncodableValue("key"), EncodableValue(std::vector<uint8_t>{9})},
          {EncodableValue(42), EncodableValue()},
          {EncodableValue(EncodableList{EncodableValue(true)}), EncodableValue(2.5)},
          {EncodableValue(),
           EncodableValue(EncodableMap{{EncodableValue("x"), EncodableValue(1)}})},
      }),
  };
  for (const auto& value : values) {
    // Adds the encoded bytes to a failure report, which tells the unnamed values apart.
    SCOPED_TRACE(testing::PrintToString(StandardMessageCodec::encode(value)));
    EXPECT_EQ(decodeOk(StandardMessageCodec::encode(value)), value);
  }
}

struct ExactCase {
  const char* name;
  EncodableValue value;
  ByteBuffer expected;
};

// Padding is counted from the start of the message and not from the value. In the list holding
// 1.0, the bytes 12, 1, 6 fill offsets 0 to 2, five zeros fill 3 to 7, and the number starts at 8.
// Integers take the narrowest width that holds them whatever their C++ type, so 2147483647 is
// written in four bytes and 2147483648 in eight. String sizes count bytes: characters of 2, 3 and
// 4 bytes give 9.
TEST(StandardMessageCodec, WritesExactBytes) {
  const ExactCase cases[] = {
      {"int32 max stays int32", EncodableValue(int64_t{2147483647}),
       bytes({3, 0xff, 0xff, 0xff, 0x7f})},
      {"int32 max + 1 is int64", EncodableValue(int64_t{2147483648}),
       join({bytes({4}), littleEndian(int64_t{2147483648})})},
      {"int32 min stays int32", EncodableValue(int64_t{-2147483648}), bytes({3, 0, 0, 0, 0x80})},
      {"int32 min - 1 is int64", EncodableValue(int64_t{-2147483649}),
       join({bytes({4}), littleEndian(int64_t{-2147483649})})},
      {"float64 pads to 8", EncodableValue(1.0), join({bytes({6}), zeros(7), littleEndian(1.0)})},
      {"float64 in a list aligns to the message start", EncodableValue(EncodableList{1.0}),
       join({bytes({12, 1, 6}), zeros(5), littleEndian(1.0)})},
      {"float64 after a string in a list",
       EncodableValue(EncodableList{EncodableValue("a"), EncodableValue(1.5)}),
       join({bytes({12, 2, 7, 1, 'a', 6}), zeros(2), littleEndian(1.5)})},
      {"Int32List in a map value",
       EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue(std::vector<int32_t>{1})}}),
       join({bytes({13, 1, 7, 1, 'k', 9, 1}), zeros(1), littleEndian(int32_t{1})})},
      {"empty Float64List still pads",
       EncodableValue(EncodableList{EncodableValue(std::vector<double>{})}),
       join({bytes({12, 1, 11, 0}), zeros(4)})},
      {"Float32List aligns to 4", EncodableValue(std::vector<float>{1.0f}),
       join({bytes({14, 1}), zeros(2), littleEndian(1.0f)})},
      {"Int64List aligns to 8", EncodableValue(std::vector<int64_t>{-2}),
       join({bytes({10, 1}), zeros(6), littleEndian(int64_t{-2})})},
      {"Uint8List is not padded", EncodableValue(std::vector<uint8_t>{1, 2, 3}),
       bytes({8, 3, 1, 2, 3})},
      {"multi-byte UTF-8 counts bytes", EncodableValue("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
       bytes({7, 9, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StandardMessageCodec::encode(c.value), c.expected) << c.name;
  }
}

// Sizes up to 253 fit in one byte. A first byte of 254 announces a two-byte size and 255 a
// four-byte one, so 254 itself is already written as 254, 254, 0, and 0x10000 as 255, 0, 0, 1, 0.
TEST(StandardMessageCodec, SizePrefixesAtTheirBoundaries) {
  const struct {
    std::size_t length;
    ByteBuffer prefix;
  } cases[] = {
      {253, bytes({7, 253})},
      {254, bytes({7, 254, 254, 0})},
      {0xFFFF, bytes({7, 254, 0xff, 0xff})},
      {0x10000, bytes({7, 255, 0, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    const std::string text(c.length, 'x');
    const ByteBuffer encoded = StandardMessageCodec::encode(EncodableValue(text));
    // This has to stop the test on a mismatch, since the range taken below relies on the prefix
    // being there.
    ASSERT_EQ(encoded.size(), c.prefix.size() + c.length) << c.length;
    EXPECT_EQ(ByteBuffer(encoded.begin(), encoded.begin() + static_cast<long>(c.prefix.size())),
              c.prefix)
        << c.length;
    EXPECT_EQ(decodeOk(encoded), EncodableValue(text)) << c.length;
  }
}

// The three bytes already present count towards alignment: the type byte lands at offset 3, four
// zeros fill 4 to 7, and the number starts at 8. Measured from the value's own start, there would
// be seven zeros.
TEST(StandardMessageCodec, EncodeIntoAlignsFromTheStartOfTheBuffer) {
  ByteBuffer out = bytes({0xAA, 0xBB, 0xCC});
  StandardMessageCodec::encodeInto(EncodableValue(2.0), out);
  EXPECT_EQ(out, join({bytes({0xAA, 0xBB, 0xCC, 6}), zeros(4), littleEndian(2.0)}));
}

// Type byte 5 carries the number as text. It decodes to an ordinary string, so encoding the result
// again would write type byte 7.
TEST(StandardMessageCodec, ReadsLargeIntAsString) {
  EXPECT_EQ(decodeOk(bytes({5, 3, '1', '2', '3'})), EncodableValue("123"));
}

TEST(StandardMessageCodec, ARepeatedMapKeyKeepsItsLastValue) {
  // Two entries share the key "a", with the values 1 and then 2. The later one has to overwrite,
  // which a plain map insert would not do.
  const ByteBuffer message = bytes({13, 2, 7, 1, 'a', 3, 1, 0, 0, 0, 7, 1, 'a', 3, 2, 0, 0, 0});
  EXPECT_EQ(decodeOk(message), EncodableValue(EncodableMap{{EncodableValue("a"), 2}}));
}

// Name and arguments are two values in one buffer with no gap or new start between them. The name
// takes offsets 0 to 2 and the type byte 3, so four zeros bring the number to 8.
TEST(StandardMethodCodec, MethodCallAlignsAcrossNameAndArguments) {
  const ByteBuffer encoded = StandardMethodCodec::encodeMethodCall(MethodCall("m", 1.0));
  EXPECT_EQ(encoded, join({bytes({7, 1, 'm', 6}), zeros(4), littleEndian(1.0)}));

  auto decoded = StandardMethodCodec::decodeMethodCall(encoded);
  ASSERT_TRUE(std::holds_alternative<MethodCall>(decoded));
  EXPECT_EQ(std::get<MethodCall>(decoded).method(), "m");
  EXPECT_EQ(std::get<MethodCall>(decoded).arguments(), EncodableValue(1.0));
}

TEST(StandardMethodCodec, EnvelopesRoundTrip) {
  // The envelope byte counts towards alignment too: 0 and 6 fill two bytes, so six zeros follow.
  EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(1.0),
            join({bytes({0, 6}), zeros(6), littleEndian(1.0)}));

  ReplyOutcome success;
  success.kind = ReplyOutcome::Kind::success;
  success.result = EncodableMap{{EncodableValue("ok"), EncodableValue(true)}};

  ReplyOutcome error;
  error.kind = ReplyOutcome::Kind::error;
  error.errorCode = "E42";
  error.errorMessage = "went wrong";
  error.errorDetails = EncodableList{EncodableValue(1)};

  ReplyOutcome errorWithoutMessage;
  errorWithoutMessage.kind = ReplyOutcome::Kind::error;
  errorWithoutMessage.errorCode = "bare";

  // The last outcome is a default one. It is encoded as an empty message, and an empty reply has
  // to come back as the same kind, not as an error.
  for (const ReplyOutcome& outcome : {success, error, errorWithoutMessage, ReplyOutcome{}}) {
    auto decoded = StandardMethodCodec::decodeReply(StandardMethodCodec::encodeReply(outcome));
    ASSERT_TRUE(std::holds_alternative<ReplyOutcome>(decoded));
    const auto& back = std::get<ReplyOutcome>(decoded);
    EXPECT_EQ(back.kind, outcome.kind);
    EXPECT_EQ(back.result, outcome.result);
    EXPECT_EQ(back.errorCode, outcome.errorCode);
    EXPECT_EQ(back.errorMessage, outcome.errorMessage);
    EXPECT_EQ(back.errorDetails, outcome.errorDetails);
  }
  EXPECT_TRUE(StandardMethodCodec::encodeReply(ReplyOutcome{}).empty());
}

TEST(StandardMethodCodec, AcceptsAnErrorEnvelopeWithStackTrace) {
  // After the envelope byte come the code "c", a null message, null details and a fourth value,
  // the string "at". That extra value must not be rejected as trailing bytes.
  auto decoded = StandardMethodCodec::decodeReply(bytes({1, 7, 1, 'c', 0, 0, 7, 2, 'a', 't'}));
  ASSERT_TRUE(std::holds_alternative<ReplyOutcome>(decoded));
  EXPECT_EQ(std::get<ReplyOutcome>(decoded).errorCode, "c");
}

// Selects the decoder that a message is given to.
enum class As { value, methodCall, reply };

// The offset counts from the start of the whole message, also for faults deep inside a value. The
// reason needs to be only a part of the reported text.
struct MalformedCase {
  const char* name;
  As as;
  ByteBuffer message;
  std::size_t offset;
  const char* reason;
};

std::optional<CodecError> errorOf(As as, const ByteBuffer& message) {
  // The decoders return variants with different success types, so the lambda is generic. It
  // returns a copy of the error, because the decoded value ends with the call.
  auto pick = [](auto decoded) -> std::optional<CodecError> {
    if (auto* error = std::get_if<CodecError>(&decoded))
      return *error;
    return std::nullopt;
  };
  switch (as) {
    case As::value:
      return pick(StandardMessageCodec::decode(message));
    case As::methodCall:
      return pick(StandardMethodCodec::decodeMethodCall(message));
    case As::reply:
      return pick(StandardMethodCodec::decodeReply(message));
  }
  return std::nullopt;
}

// Each level is a list of one element, two bytes long, around a single null. Level n, counted from
// zero, therefore starts at offset 2n.
ByteBuffer deeplyNested(int depth) {
  ByteBuffer out;
  for (int i = 0; i < depth; ++i)
    out.insert(out.end(), {12, 1});
  out.push_back(0);
  return out;
}

TEST(StandardCodecDecoding, RejectsMalformedMessagesSayingWhereAndWhy) {
  // The offset marks the part that cannot be read. A size that claims too much is blamed at the
  // count for lists and maps, but at the missing payload for strings and typed lists: the
  // Int64List has its payload at 8, after six bytes of padding. Nesting fails at 1024, which is
  // 512 levels of two bytes, so the 513th list is the one refused. Bad UTF-8 is placed at the
  // start of the faulty sequence: the text begins at 2 and its second byte is wrong, which gives
  // 3.
  const MalformedCase cases[] = {
      {"empty message", As::value, {}, 0, "type byte"},
      {"unknown type", As::value, bytes({15}), 0, "unknown type byte 15"},
      {"unknown type inside a list", As::value, bytes({12, 2, 0, 99}), 3, "unknown type byte 99"},
      {"truncated int32", As::value, bytes({3, 1, 2}), 1, "needs 4 bytes"},
      {"truncated float64 padding", As::value, bytes({6, 0, 0}), 1, "float64"},
      {"string past the end", As::value, bytes({7, 5, 'a'}), 2, "needs 5 bytes"},
      {"truncated size prefix", As::value, bytes({7, 254, 1}), 2, "needs 2 bytes"},
      {"list count past the end", As::value, bytes({12, 255, 255, 255, 255, 255}), 1,
       "runs past the end"},
      {"map count past the end", As::value, bytes({13, 2, 0, 0}), 1, "runs past the end"},
      {"Uint8List past the end", As::value, bytes({8, 255, 0, 0, 0, 1, 7}), 6, "Uint8List"},
      {"Int64List past the end", As::value, join({bytes({10, 2}), zeros(6), zeros(8)}), 8,
       "Int64List"},
      {"trailing bytes", As::value, bytes({0, 0, 0}), 1, "2 trailing bytes"},
      {"invalid UTF-8 byte", As::value, bytes({7, 3, 'a', 0xC3, 0x28}), 3, "invalid UTF-8"},
      {"overlong UTF-8", As::value, bytes({7, 2, 0xC0, 0x80}), 2, "invalid UTF-8"},
      {"UTF-8 surrogate", As::value, bytes({7, 3, 0xED, 0xA0, 0x80}), 2, "invalid UTF-8"},
      {"UTF-8 above U+10FFFF", As::value, bytes({7, 4, 0xF4, 0x90, 0x80, 0x80}), 2,
       "invalid UTF-8"},
      {"UTF-8 cut short", As::value, bytes({7, 2, 0xE2, 0x82}), 2, "invalid UTF-8"},
      {"nesting too deep", As::value, deeplyNested(600), 1024, "nested deeper"},
      {"method name not a string", As::methodCall, bytes({3, 1, 0, 0, 0, 0}), 0,
       "method name is not a string"},
      {"method call without arguments", As::methodCall, bytes({7, 1, 'm'}), 3, "type byte"},
      {"unknown envelope", As::reply, bytes({2, 0}), 0, "unknown envelope byte 2"},
      {"error code not a string", As::reply, bytes({1, 0, 0, 0}), 1, "error code"},
      {"error message neither string nor null", As::reply, bytes({1, 7, 1, 'c', 1, 0}), 4,
       "error message"},
      {"success envelope with trailing bytes", As::reply, bytes({0, 0, 0}), 2, "trailing"},
  };
  for (const auto& c : cases) {
    const auto error = errorOf(c.as, c.message);
    // The checks below read through the optional, so an accepted message has to end the test here.
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->offset, c.offset) << c.name << ": " << error->describe();
    EXPECT_THAT(error->reason, HasSubstr(c.reason)) << c.name;
  }
}

// Long runs of ASCII are checked a word at a time; a fault inside or right after such a run is
// still found at its own byte.
TEST(StrictUtf8, FindsTheFirstFaultAfterRunsOfAscii) {
  struct Case {
    const char* name;
    std::string text;
    // The length of the text when it has no fault.
    std::size_t firstInvalid;
  };
  // The surrogate case adds up as 9 letters, 2 bytes and 10 digits, which puts the fault at 21.
  // Its literal is split because a hex escape would otherwise swallow the digits after it.
  const Case cases[] = {
      {"ASCII only, not a whole number of words", std::string(23, 'a'), 23},
      {"a fault inside the first word", "abcdefg\xFFhijklmnop", 7},
      {"a fault right after two words", "0123456789abcdef\xC3\x28", 16},
      {"a surrogate after a run, a valid pair and a run",
       "abcdefghi\xC3\xA9"
       "0123456789\xED\xA0\x80",
       21},
      {"a four-byte sequence between runs",
       "0123456789abcdef\xF0\x9F\x98\x80"
       "01234567",
       28},
      {"cut short after a run", "0123456789abcdef\xE2\x82", 16},
  };
  for (const auto& c : cases) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.text.data()),
                                         c.text.size());
    EXPECT_EQ(text::firstInvalidUtf8(bytes), c.firstInvalid) << c.name;
  }
}

TEST(StandardCodecDecoding, EveryProperPrefixOfAMessageIsRejected) {
  // The message mixes strings, padded doubles and a 64-bit integer, so the cuts fall inside sizes,
  // padding and payloads alike.
  const ByteBuffer message = StandardMethodCodec::encodeMethodCall(MethodCall(
      "onData",
      EncodableMap{{EncodableValue("key"), EncodableValue("k\xC3\xA9")},
                   {EncodableValue("data"), EncodableValue(std::vector<double>{1, 2})},
                   {EncodableValue("list"), EncodableList{EncodableValue(int64_t{1} << 40)}}}));
  // Starts at zero, so the empty message is tried too.
  for (std::size_t length = 0; length < message.size(); ++length) {
    const ByteBuffer prefix(message.begin(), message.begin() + static_cast<long>(length));
    EXPECT_TRUE(errorOf(As::methodCall, prefix).has_value()) << "prefix of " << length;
  }
  // The whole message decodes, which shows that the prefixes failed because of the cut and nothing
  // else.
  EXPECT_FALSE(errorOf(As::methodCall, message).has_value());
}

// Lists nested `depth` deep, each claiming as many elements as bytes follow its size, and at the
// bottom `nulls` null values: only the innermost list is whole, and the message ends where its
// parent expects a second element.
ByteBuffer nestedListsClaimingTheRest(int depth, std::size_t nulls) {
  constexpr std::size_t kListHead = 6;  // type byte, 255, u32 count
  ByteBuffer out;
  for (int level = 0; level < depth; ++level) {
    // With depth 2 and 3 nulls, the outer list claims 1 * 6 + 3 = 9 elements and the inner one 3,
    // in a message of 15 bytes.
    const auto rest = static_cast<uint32_t>((depth - level - 1) * kListHead + nulls);
    // The four-byte size is used even for small counts, so that each list head is six bytes and
    // the sum above holds.
    out.insert(out.end(), {12, 255});
    const ByteBuffer count = littleEndian(rest);
    out.insert(out.end(), count.begin(), count.end());
  }
  out.resize(out.size() + nulls, 0);
  return out;
}

TEST(StandardCodecDecoding, MemoryStaysInProportionToTheMessage) {
  // 500 levels stay below the nesting limit, so decoding gets as far as the end of the message.
  // Together the lists claim about 525 million elements while the message has 1051576 bytes;
  // reserving room for the claims would run into the cap.
  const ByteBuffer message = nestedListsClaimingTheRest(500, std::size_t{1} << 20);
  // A decoded null takes a few dozen bytes for one byte of message; room for that, twice over
  // while a list grows, and nothing for counts that the message does not back with bytes.
  test_support::AllocationLimit limit(256 * message.size());
  const auto error = errorOf(As::value, message);
  EXPECT_FALSE(limit.refusedAny());
  ASSERT_TRUE(error.has_value());
  // The innermost list uses up all the nulls, so its parent finds nothing left for its second
  // element.
  EXPECT_EQ(error->offset, message.size());
  EXPECT_THAT(error->reason, HasSubstr("message ends"));
}

TEST(StandardCodecDecoding, RunningOutOfMemoryIsADecodingError) {
  const EncodableValue bytes(std::vector<uint8_t>(1 << 20, 7));
  const std::pair<As, ByteBuffer> messages[] = {
      {As::value, StandardMessageCodec::encode(bytes)},
      {As::methodCall, StandardMethodCodec::encodeMethodCall(MethodCall("request", bytes))},
      {As::reply, StandardMethodCodec::encodeSuccessEnvelope(bytes)},
  };
  for (const auto& [as, message] : messages) {
    // The payload alone is nearly the whole message, so half of that cannot hold the decoded copy.
    // The limit ends with each turn of the loop, and the next one starts with the refusal flag
    // cleared.
    test_support::AllocationLimit limit(message.size() / 2);
    // The decoder has to turn std::bad_alloc into an error; an exception leaving this call would
    // fail the test.
    const auto error = errorOf(as, message);
    EXPECT_TRUE(limit.refusedAny());
    ASSERT_TRUE(error.has_value());
    // A refused block is never counted as held, so the cap still leaves room for building this
    // text.
    EXPECT_THAT(error->reason, HasSubstr("not enough memory"));
  }
}

// A NaN is neither less than nor equal to any number under the built-in operators, so the ordering
// has to give it a place of its own for the lookup to find it. Lists are compared by content: a
// newly built list holding 1 finds its entry, and one holding 2 finds none.
TEST(EncodableValue, OrdersMapKeysOfMixedKinds) {
  const double nan = std::nan("");
  EncodableMap map{{EncodableValue(nan), EncodableValue(1)},
                   {EncodableValue("a"), EncodableValue(2)},
                   {EncodableValue(EncodableList{EncodableValue(1)}), EncodableValue(3)}};
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(EncodableValue(nan)), EncodableValue(1));
  EXPECT_EQ(map.at(EncodableValue(EncodableList{EncodableValue(1)})), EncodableValue(3));
  EXPECT_EQ(map.count(EncodableValue(EncodableList{EncodableValue(2)})), 0u);
}

}  // namespace
}  // namespace ostrel::host
