#include <ostrel/host/encoded_message.h>

#include <utility>

namespace ostrel::host {

std::span<const uint8_t> EncodedMessage::head() const {
  const std::size_t end = inserts_.empty() ? own_.size() : inserts_.front().at;
  return std::span(own_).first(end);
}

ByteBuffer EncodedMessage::flatten() const {
  ByteBuffer out;
  out.reserve(size());
  forEachSegment([&out](const Segment& segment) {
    out.insert(out.end(), segment.bytes.begin(), segment.bytes.end());
  });
  return out;
}

void EncodedMessage::appendBody(ByteBuffer bytes) {
  bodyBytes_ += bytes.size();
  inserts_.push_back({own_.size(), std::make_shared<ByteBuffer>(std::move(bytes))});
}

ByteBuffer EncodedMessage::takeBody(std::size_t index) {
  Body& body = inserts_.at(index).body;
  ByteBuffer bytes;
  if (body.use_count() == 1) {
    // Made non-const by appendBody, and nobody else can see it: moving it out changes nothing
    // that anyone reads.
    bytes = std::move(const_cast<ByteBuffer&>(*body));
  } else {
    bytes = *body;
  }
  body.reset();
  return bytes;
}

}  // namespace ostrel::host