/*
 * Checks that the segmented encoding, which carries large byte lists by reference instead of
 * copying them, stands for the same bytes as the plain one. segmentCases() supplies values around
 * the size limits, and the tests encode each both ways, compare the bytes and decode them back.
 * Other tests follow a buffer's address to prove that it was not copied, feed hand-built messages
 * to the decoder to check its errors, and make sure that text which is not UTF-8 is refused by the
 * encoders.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include <ostrel/host/standard_codec.h>

namespace ostrel::host {
namespace {

// The smallest byte list that travels as a separate body. One byte less and it is copied in among
// the other encoded bytes, which is why the cases below sit on both sides of it.
constexpr std::size_t kLarge = EncodedMessage::kByReferenceMinimum;

// Bytes that differ from position to position, so a body put in the wrong place shows.
std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // i * 7 alone would repeat every 256 bytes once cut to a byte; adding i >> 8 shifts each further
  // block by one. With seed 1, position 0 holds 1, position 1 holds 8 and position 256 holds 2.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

struct SegmentCase {
  const char* name;
  EncodableValue value;
  std::size_t bodies;  // how many byte lists the message must carry by reference
};

// Each case aims at one decision of the encoder: the by-reference limit, the width of the size
// field (0xFFFF is the last size that fits 16 bits, 0x10000 the first that does not), padding
// after a body, neighbouring and nested bodies, and map keys. The last case holds two lists at the
// limit but expects one body, because the key is copied.
std::vector<SegmentCase> segmentCases() {
  return {
      {"a short byte list is copied", EncodableValue(pattern(kLarge - 1, 1)), 0},
      {"a byte list at the limit is a body", EncodableValue(pattern(kLarge, 2)), 1},
      {"an odd-sized body before a Float64List pads from the message start",
       EncodableValue(EncodableList{EncodableValue(pattern(kLarge + 3, 3)),
                                    EncodableValue(std::vector<double>{1.5, -2.0}),
                                    EncodableValue(2.5)}),
       1},
      {"a body with a 16-bit size", EncodableValue(pattern(0xFFFF, 4)), 1},
      {"a body with a 32-bit size", EncodableValue(pattern(0x10000, 5)), 1},
      {"two bodies back to back",
       EncodableValue(EncodableList{EncodableValue(pattern(kLarge, 6)),
                                    EncodableValue(pattern(kLarge + 1, 7))}),
       2},
      {"an event map: bodies inside, Int32List and float after",
       EncodableValue(
           EncodableMap{{EncodableValue("data"), EncodableValue(pattern(256 * 1024, 8))},
                        {EncodableValue("key"), EncodableValue("k")},
                        {EncodableValue("more"),
                         EncodableValue(EncodableList{EncodableValue(pattern(kLarge + 5, 9))})},
                        {EncodableValue("numbers"), EncodableValue(std::vector<int32_t>{1, 2, 3})},
                        {EncodableValue("total"), EncodableValue(1.0)}}),
       2},
      {"a byte list as a map key is copied, its value is a body",
       EncodableValue(EncodableMap{
           {EncodableValue(pattern(kLarge, 10)), EncodableValue(pattern(kLarge, 11))}}),
       1},
  };
}

TEST(SegmentedEncoding, ReadsExactlyAsThePlainEncoding) {
  for (auto& c : segmentCases()) {
    SCOPED_TRACE(c.name);
    const ByteBuffer plain = StandardMethodCodec::encodeMethodCall("onData", c.value);
    // Segmented encoding takes its value by move, so it gets a copy and c.value stays intact.
    EncodableValue consumed = c.value;
    const EncodedMessage message =
        StandardMethodCodec::encodeSegmentedMethodCall("onData", std::move(consumed));
    EXPECT_EQ(message.inserts().size(), c.bodies);
    EXPECT_EQ(message.size(), plain.size());
    EXPECT_EQ(message.flatten(), plain);

    // Segment by segment, at the offsets the plain encoding has them.
    std::size_t offset = 0;
    message.forEachSegment([&](const EncodedMessage::Segment& segment) {
      // Keeps std::equal from reading past the end of `plain`. A failure leaves only this lambda,
      // and the offset then stays behind, so the check after the loop fails as well.
      ASSERT_LE(offset + segment.bytes.size(), plain.size());
      EXPECT_TRUE(std::equal(segment.bytes.begin(), segment.bytes.end(), plain.begin() + offset))
          << "segment at " << offset;
      offset += segment.bytes.size();
    });
    // Matching segments alone would not reveal a missing tail; the total has to reach the full
    // plain size.
    EXPECT_EQ(offset, plain.size());
  }
}

TEST(SegmentedEncoding, DecodesBackToTheValue) {
  for (auto& c : segmentCases()) {
    SCOPED_TRACE(c.name);
    EncodableValue consumed = c.value;
    auto decoded = StandardMethodCodec::decodeSegmentedMethodCall(
        StandardMethodCodec::encodeSegmentedMethodCall("m", std::move(consumed)));
    // The streamed text is evaluated only when the assertion fails, so std::get<CodecError> does
    // not throw for a message that decoded properly.
    ASSERT_TRUE(std::holds_alternative<MethodCall>(decoded))
        << std::get<CodecError>(decoded).describe();
    EXPECT_EQ(std::get<MethodCall>(decoded).arguments(), c.value);
  }
}

TEST(SegmentedEncoding, TheChunkTravelsWithoutACopy) {
  std::vector<uint8_t> chunk = pattern(256 * 1024, 12);
  const uint8_t* const where = chunk.data();
  EncodableMap arguments{{"key", "k"}};
  arguments.emplace("data", std::move(chunk));
  EncodedMessage message = StandardMethodCodec::encodeSegmentedMethodCall(
      "onData", EncodableValue(std::move(arguments)));
  ASSERT_EQ(message.inserts().size(), 1u);
  EXPECT_EQ(message.inserts()[0].body->data(), where);

  {
    // A copy shares the body, so decoding one copy must not take it from the other.
    const EncodedMessage kept = message;
    // Passing `message` by copy leaves three holders of one body, so the decoder may not move the
    // bytes out. `kept` must still show the same address and the full size afterwards.
    auto shared = StandardMethodCodec::decodeSegmentedMethodCall(message);
    ASSERT_TRUE(std::holds_alternative<MethodCall>(shared));
    EXPECT_EQ(kept.inserts()[0].body->data(), where);
    EXPECT_EQ(kept.inserts()[0].body->size(), 256u * 1024);
  }

  // The only holder hands the buffer itself to the decoded value.
  auto taken = StandardMethodCodec::decodeSegmentedMethodCall(std::move(message));
  ASSERT_TRUE(std::holds_alternative<MethodCall>(taken));
  const auto& map = std::get<EncodableMap>(std::get<MethodCall>(taken).arguments());
  EXPECT_EQ(std::get<std::vector<uint8_t>>(map.at(EncodableValue("data"))).data(), where);
}

TEST(SegmentedEncoding, ADecodeErrorCountsBodyBytesInItsOffset) {
  // "m" with a map that claims two pairs and holds one, whose value is a body.
  const ByteBuffer head{7, 1, 'm', 13, 2, 7, 4, 'd', 'a', 't', 'a', 8, 254, 0x00, 0x40};
  const std::vector<uint8_t> body = pattern(0x4000, 1);
  EncodedMessage message(head);
  message.appendBody(body);
  ByteBuffer plain = head;
  plain.insert(plain.end(), body.begin(), body.end());

  auto expected = StandardMethodCodec::decodeMethodCall(plain);
  auto decoded = StandardMethodCodec::decodeSegmentedMethodCall(std::move(message));
  ASSERT_TRUE(std::holds_alternative<CodecError>(expected));
  ASSERT_TRUE(std::holds_alternative<CodecError>(decoded));
  // Decoding runs out where the second pair should start, at 15 + 16384 = 16399. An offset that
  // counted only the head would say 15 and disagree with the plain decoder.
  EXPECT_EQ(std::get<CodecError>(decoded).offset, plain.size());
  EXPECT_EQ(std::get<CodecError>(decoded).describe(), std::get<CodecError>(expected).describe());
}

TEST(SegmentedEncoding, ABodyThatIsNotAByteListPayloadIsRefused) {
  // A body placed where a string's bytes should be, and one whose size disagrees with its list.
  EncodedMessage inString(ByteBuffer{7, 0});
  inString.appendBody(pattern(4, 1));
  // The list announces 3 bytes while its body holds 4. Both sizes are known to the decoder, and it
  // has to refuse the message rather than pick one.
  EncodedMessage wrongSize(ByteBuffer{7, 1, 'm', 8, 3});
  wrongSize.appendBody(pattern(4, 1));
  for (auto* message : {&inString, &wrongSize}) {
    auto decoded = StandardMethodCodec::decodeSegmentedMethodCall(std::move(*message));
    EXPECT_TRUE(std::holds_alternative<CodecError>(decoded));
  }
}

TEST(Utf8OnTheWayOut, EveryEncoderRefusesAStringThatIsNotUtf8) {
  const std::string latin1 = "caf\xE9";
  // The bad text sits two maps deep here and in a key below, so a check that covered only
  // top-level strings or map values would let one of them through.
  const EncodableValue inMap(
      EncodableMap{{EncodableValue("header"), EncodableValue(EncodableMap{{"X-Latin", latin1}})}});
  const EncodableValue asKey(EncodableMap{{EncodableValue(latin1), EncodableValue(1)}});
  for (const auto* value : {&inMap, &asKey}) {
    EXPECT_THROW(StandardMessageCodec::encode(*value), UnencodableValue);
    EXPECT_THROW(StandardMessageCodec::encodeSegmented(*value), UnencodableValue);
    EXPECT_THROW(StandardMethodCodec::encodeMethodCall("onResponse", *value), UnencodableValue);
    EXPECT_THROW(StandardMethodCodec::encodeSegmentedMethodCall("onResponse", *value),
                 UnencodableValue);
    EXPECT_THROW(StandardMethodCodec::encodeSuccessEnvelope(*value), UnencodableValue);
  }
  EXPECT_THROW(StandardMethodCodec::encodeMethodCall(latin1, EncodableValue()), UnencodableValue);
  EXPECT_THROW(StandardMethodCodec::encodeErrorEnvelope("code", latin1, EncodableValue()),
               UnencodableValue);

  // Nothing half-written: encodeInto leaves the buffer as it was.
  ByteBuffer out{1, 2, 3};
  EXPECT_THROW(StandardMessageCodec::encodeInto(inMap, out), UnencodableValue);
  EXPECT_EQ(out, (ByteBuffer{1, 2, 3}));
}

TEST(Utf8OnTheWayOut, TheRefusalSaysWhereTheBadByteIs) {
  try {
    // The bytes are 'o', 'k', a space, 0xC3 and 0x28. 0xC3 needs a continuation byte and 0x28 is
    // not one, so the reported position is that of the lead byte, 3 counting from zero, in a
    // string of 5.
    StandardMessageCodec::encode(EncodableValue("ok \xC3\x28"));
    FAIL() << "encoded a string that is not UTF-8";
  } catch (const UnencodableValue& error) {
    EXPECT_EQ(std::string(error.what()), "a string is not valid UTF-8 (at byte 3 of 5)");
  }
  // Valid text of every length class still encodes.
  EXPECT_NO_THROW(
      StandardMessageCodec::encode(EncodableValue("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")));
}

}  // namespace
}  // namespace ostrel::host
