/*
 * Builds frames as bytes and cuts a byte stream back into frames. The decoder gathers input in one
 * buffer: append() adds to its end, and next() parses from consumed_, moving that mark only once a
 * frame is whole. A caller therefore repeats next() until it returns NeedMore, then appends more
 * bytes.
 */
#include "serve/frame_codec.h"

#include <algorithm>
#include <optional>

namespace ostrel {
namespace {

// Lowest byte first: 258 (0x0102) goes out as 02 01 00 00.
void putU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<uint8_t>(value >> shift));
}

// Reads a u32 at `offset` when the buffer holds it, advancing `offset`.
std::optional<uint32_t> takeU32(std::span<const uint8_t> bytes, std::size_t& offset) {
  // `offset` must not be beyond the end, or the unsigned subtraction would wrap.
  if (bytes.size() - offset < 4)
    return std::nullopt;
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
  offset += 4;
  return value;
}

}  // namespace

std::vector<uint8_t> encodeFrameHead(const Frame& frame, std::size_t payloadSize) {
  std::vector<uint8_t> head;
  // 13 is the type byte plus three u32s: the id, the channel length and the payload length. A
  // reply has no channel and uses 9.
  head.reserve(13 + frame.channel.size());
  head.push_back(static_cast<uint8_t>(frame.type));
  putU32(head, frame.id);
  if (frame.type == Frame::Type::message) {
    putU32(head, static_cast<uint32_t>(frame.channel.size()));
    head.insert(head.end(), frame.channel.begin(), frame.channel.end());
  }
  putU32(head, static_cast<uint32_t>(payloadSize));
  return head;
}

std::vector<uint8_t> encodeFrame(const Frame& frame) {
  auto bytes = encodeFrameHead(frame, frame.payload.size());
  bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
  return bytes;
}

void FrameDecoder::append(std::span<const uint8_t> bytes) {
  // Taken-out bytes are dropped only once they make up about half the buffer, so that small frames
  // do not each shift the rest. With 100 bytes held, 40 consumed stay and 50 are erased.
  if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    dropped_ += consumed_;
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameDecoder::Result FrameDecoder::next() {
  if (!broken_.empty())
    return Malformed{broken_};
  const std::span<const uint8_t> bytes(buffer_);
  std::size_t offset = consumed_;
  if (offset == bytes.size())
    return NeedMore{};
  const uint8_t type = bytes[offset++];
  if (type != static_cast<uint8_t>(Frame::Type::message) &&
      type != static_cast<uint8_t>(Frame::Type::reply)) {
    // Judged from the first byte, without waiting for the rest. The position is that byte's,
    // counted from 0 at the start of the stream.
    broken_ = "unknown frame type " + std::to_string(type) + " at byte " +
              std::to_string(dropped_ + consumed_);
    return Malformed{broken_};
  }
  Frame frame;
  frame.type = static_cast<Frame::Type>(type);
  const auto id = takeU32(bytes, offset);
  if (!id)
    return NeedMore{};
  frame.id = *id;
  if (frame.type == Frame::Type::message) {
    const auto channelSize = takeU32(bytes, offset);
    // Comparing with what is left, rather than adding the length to offset, cannot overflow.
    if (!channelSize || bytes.size() - offset < *channelSize)
      return NeedMore{};
    frame.channel.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                         bytes.begin() + static_cast<std::ptrdiff_t>(offset + *channelSize));
    offset += *channelSize;
  }
  const auto payloadSize = takeU32(bytes, offset);
  if (!payloadSize || bytes.size() - offset < *payloadSize)
    return NeedMore{};
  frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + *payloadSize));
  // Reached only with a whole frame. Every earlier NeedMore leaves consumed_ alone, so the next
  // call starts again at the type byte.
  consumed_ = offset + *payloadSize;
  return frame;
}

}  // namespace ostrel
