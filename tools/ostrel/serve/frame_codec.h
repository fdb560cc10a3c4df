#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ostrel {

// One frame of binary serve mode. All integers are little-endian:
//   u8 type, u32 id, then
//   type 1 (a message):  u32 channel length, channel name, u32 length, method-codec message
//   type 2 (a reply to the frame `id`):  u32 length, reply envelope
// id 0 asks for no reply.
struct Frame {
  enum class Type : uint8_t { message = 1, reply = 2 };
  Type type = Type::message;
  uint32_t id = 0;
  std::string channel;  // messages only
  std::vector<uint8_t> payload;
};

// Everything of a frame before its payload, so that a large payload can be written straight
// from where it lies (writev) instead of being copied into the frame.
std::vector<uint8_t> encodeFrameHead(const Frame& frame, std::size_t payloadSize);
std::vector<uint8_t> encodeFrame(const Frame& frame);

// Cuts a byte stream into frames. Feed it bytes as they arrive; take out every whole frame.
// Single-threaded: one reader owns it.
class FrameDecoder {
 public:
  struct NeedMore {};
  struct Malformed {
    std::string reason;
  };
  using Result = std::variant<Frame, NeedMore, Malformed>;

  void append(std::span<const uint8_t> bytes);
  // The next whole frame; NeedMore until its last byte has arrived. After Malformed the stream
  // cannot be resynchronised and the decoder stays broken.
  Result next();
  // True when no partial frame is held (at the end of input, anything else is a truncation).
  bool empty() const { return buffer_.size() == consumed_; }

 private:
  std::vector<uint8_t> buffer_;
  std::size_t consumed_ = 0;  // bytes at the front of buffer_ already taken out as frames
  std::size_t dropped_ =
      0;  // bytes of the stream before buffer_, so positions count from its start
  std::string broken_;
};

}  // namespace ostrel
