#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ostrel::host {

using ByteBuffer = std::vector<uint8_t>;

// An encoded message as a sequence of byte ranges: the codec's own bytes, with large byte lists
// (body chunks) put in by reference instead of copied. Reading the segments in order gives
// exactly the plain encoding of the same value, padding and sizes included.
//
// Ownership: the codec's own bytes belong to the message. A body is a shared, immutable buffer:
// whoever writes the message out may keep it after the message is gone (a pipe may still refer
// to its pages). Threads: a value type; a body never changes while shared, so copies of one
// message may be read on different threads.
class EncodedMessage {
 public:
  // Byte lists at least this long are carried by reference; shorter ones are cheaper to copy.
  static constexpr std::size_t kByReferenceMinimum = 16 * 1024;

  using Body = std::shared_ptr<const ByteBuffer>;
  // A body, placed before the own byte at offset `at`.
  struct Insert {
    std::size_t at = 0;
    Body body;
  };
  // One contiguous range of the message; `body` is set when the range is a whole body.
  struct Segment {
    std::span<const uint8_t> bytes;
    const Body* body = nullptr;
  };

  EncodedMessage() = default;
  // A plain encoding is a message of one segment.
  EncodedMessage(ByteBuffer bytes) : own_(std::move(bytes)) {}

  std::size_t size() const { return own_.size() + bodyBytes_; }
  bool empty() const { return size() == 0; }

  const ByteBuffer& ownBytes() const { return own_; }
  const std::vector<Insert>& inserts() const { return inserts_; }
  // The bytes before the first body (all of them when there is none): where a method name lies.
  std::span<const uint8_t> head() const;

  // Calls `visit(Segment)` for each non-empty range, in order.
  template <class Visit>
  void forEachSegment(Visit visit) const {
    std::size_t from = 0;
    for (const auto& insert : inserts_) {
      if (insert.at > from)
        visit(Segment{std::span(own_).subspan(from, insert.at - from), nullptr});
      visit(Segment{std::span(*insert.body), &insert.body});
      from = insert.at;
    }
    if (own_.size() > from)
      visit(Segment{std::span(own_).subspan(from), nullptr});
  }

  // The plain encoding in one buffer (copies every body).
  ByteBuffer flatten() const;

  // For the encoder: own bytes are appended here, bodies after whatever is appended so far.
  ByteBuffer& ownBytesForAppending() { return own_; }
  void appendBody(ByteBuffer bytes);

  // For a decoder that consumes the message: the bytes of body `index`, moved out when this
  // message is their only holder, copied otherwise. The message is not to be read afterwards.
  ByteBuffer takeBody(std::size_t index);

 private:
  ByteBuffer own_;
  std::vector<Insert> inserts_;
  std::size_t bodyBytes_ = 0;
};

}  // namespace ostrel::host