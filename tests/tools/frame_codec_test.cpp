/*
 * Pins the byte layout of frames and checks that a decoder rebuilds them from a stream cut into
 * pieces. The decoding tests hand bytes to a FrameDecoder with append, then call next, which
 * yields a frame, a request for more bytes, or a malformed result. The decoder carries state
 * between these calls: bytes not yet decoded, its place in the stream, and a malformed state that
 * it does not leave.
 */
#include "serve/frame_codec.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values)
    out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(FrameCodec, LaysOutFramesLittleEndian) {
  const Frame message{Frame::Type::message, 0x01020304, "ch", bytes({9, 8})};
  // A message is its type byte, a 32-bit number, the channel's length and characters, then the
  // payload's length and bytes. 0x01020304 goes out as 4, 3, 2, 1.
  EXPECT_EQ(encodeFrame(message), bytes({1, 4, 3, 2, 1, 2, 0, 0, 0, 'c', 'h', 2, 0, 0, 0, 9, 8}));
  const Frame reply{Frame::Type::reply, 7, {}, bytes({0, 0})};
  // A reply carries no channel, not even a zero length: the payload length 2 directly follows the
  // number 7.
  EXPECT_EQ(encodeFrame(reply), bytes({2, 7, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
}

// Two frames arriving split at every possible byte come out whole, in order, byte for byte.
TEST(FrameCodec, DecodesFramesSplitAnywhere) {
  const Frame first{Frame::Type::message, 1, "ostrel_plugin", std::vector<uint8_t>(300, 0xAB)};
  const Frame second{Frame::Type::reply, 0xFFFFFFFF, {}, {}};
  auto stream = encodeFrame(first);
  const auto secondBytes = encodeFrame(second);
  stream.insert(stream.end(), secondBytes.begin(), secondBytes.end());

  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameDecoder decoder;
    std::vector<Frame> frames;
    // One append can complete both frames, so next is called until it returns something other than
    // a frame.
    auto drain = [&] {
      for (auto next = decoder.next(); std::holds_alternative<Frame>(next); next = decoder.next()) {
        frames.push_back(std::get<Frame>(std::move(next)));
      }
    };
    decoder.append(std::span(stream).first(split));
    drain();
    decoder.append(std::span(stream).subspan(split));
    drain();
    ASSERT_EQ(frames.size(), 2u) << "split at " << split;
    EXPECT_TRUE(decoder.empty());
    EXPECT_EQ(encodeFrame(frames[0]), encodeFrame(first));
    EXPECT_EQ(frames[0].channel, "ostrel_plugin");
    EXPECT_EQ(encodeFrame(frames[1]), secondBytes);
  }
}

TEST(FrameCodec, UnknownTypeBreaksTheStreamForGood) {
  FrameDecoder decoder;
  decoder.append(bytes({3, 0, 0, 0, 0}));
  auto next = decoder.next();
  ASSERT_TRUE(std::holds_alternative<FrameDecoder::Malformed>(next));
  EXPECT_NE(std::get<FrameDecoder::Malformed>(next).reason.find("type 3"), std::string::npos);
  // Even a well-formed reply must not revive the decoder: the length of an unknown type is unknown
  // too, so the next frame's start cannot be found.
  decoder.append(encodeFrame(Frame{Frame::Type::reply, 1, {}, {}}));
  EXPECT_TRUE(std::holds_alternative<FrameDecoder::Malformed>(decoder.next()));
}

// Where a malformed frame starts is counted from the stream's first byte, however the stream
// arrived in pieces and however much of it the decoder has let go of.
TEST(FrameCodec, AMalformedFrameIsPlacedInTheStreamWhateverTheSplit) {
  auto stream = encodeFrame(Frame{Frame::Type::message, 1, "c", std::vector<uint8_t>(30, 1)});
  const auto reply = encodeFrame(Frame{Frame::Type::reply, 2, {}, {}});
  stream.insert(stream.end(), reply.begin(), reply.end());
  // The message takes 1 + 4 + 4 + 1 + 4 + 30 = 44 bytes and the reply 1 + 4 + 4 = 9, so the bad
  // frame starts at byte 53, counted from 0.
  const std::string where = "at byte " + std::to_string(stream.size());
  stream.insert(stream.end(), {9, 0, 0, 0, 0});

  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); ++second) {
      FrameDecoder decoder;
      FrameDecoder::Result last = FrameDecoder::NeedMore{};
      for (auto piece :
           {std::span(stream).first(first), std::span(stream).subspan(first, second - first),
            std::span(stream).subspan(second)}) {
        decoder.append(piece);
        do {
          last = decoder.next();
        } while (std::holds_alternative<Frame>(last));
      }
      // When the bad type byte came in an earlier piece, the calls after the later pieces must
      // still report it, with the same position.
      const auto* malformed = std::get_if<FrameDecoder::Malformed>(&last);
      ASSERT_NE(malformed, nullptr) << first << ", " << second;
      EXPECT_NE(malformed->reason.find(where), std::string::npos)
          << first << ", " << second << ": " << malformed->reason;
    }
  }
}

TEST(FrameCodec, APartialFrameIsHeldUntilItsLastByte) {
  const auto whole = encodeFrame(Frame{Frame::Type::message, 5, "c", bytes({1, 2, 3})});
  FrameDecoder decoder;
  decoder.append(std::span(whole).first(whole.size() - 1));
  EXPECT_TRUE(std::holds_alternative<FrameDecoder::NeedMore>(decoder.next()));
  EXPECT_FALSE(decoder.empty());
}

}  // namespace
}  // namespace ostrel
