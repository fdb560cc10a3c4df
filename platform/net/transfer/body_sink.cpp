#include <ostrel/net/transfer/body_sink.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace ostrel::net::detail {

void BodySink::setDecoder(std::unique_ptr<ContentDecoder> decoder) {
  decoder_ = std::move(decoder);
}

BodySink::Intake BodySink::take(std::span<const uint8_t> bytes) {
  if (mustWait(bytes.size()))
    return Intake::pause;
  if (!decoder_)
    return takeDecoded(bytes.data(), bytes.size()) ? Intake::taken : Intake::failed;
  const auto consumed = decode(bytes);
  if (!consumed)
    return Intake::failed;
  heldInput_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*consumed), bytes.end());
  if (decoderBlocked_)
    decoderStopped();
  return Intake::taken;
}

bool BodySink::decodeHeldInput() {
  const auto consumed = decode(heldInput_);
  if (!consumed)
    return false;
  heldInput_.erase(heldInput_.begin(), heldInput_.begin() + static_cast<std::ptrdiff_t>(*consumed));
  return true;
}

// Decodes `input` as far as there is room and takes what comes out. Returns how much of the
// input was used (all of it unless decoderBlocked_), or nothing when the body cannot be decoded
// (failure_ says why).
std::optional<size_t> BodySink::decode(std::span<const uint8_t> input) {
  thread_local std::vector<uint8_t> scratch(kDecodeStep);
  size_t consumed = 0;
  decoderBlocked_ = false;
  for (;;) {
    const size_t room = roomForDecoded();
    if (room == 0) {
      decoderBlocked_ = true;
      return consumed;
    }
    const auto progress = decoder_->decode(input.subspan(consumed), {scratch.data(), room});
    consumed += progress.consumed;
    // What was decoded before a failure is body all the same.
    if (progress.produced > 0 && !takeDecoded(scratch.data(), progress.produced))
      return std::nullopt;
    if (progress.failure) {
      failure_ = decodingError(*progress.failure);
      return std::nullopt;
    }
    if (progress.produced < room)
      return consumed;  // the decoder wants more input: it has used all it was given
  }
}

void BodySink::reserveChunk(std::vector<uint8_t>& chunk, size_t size, size_t arrival) const {
  const size_t needed = chunk.size() + size;
  if (needed <= chunk.capacity() || arrival < kBulkArrival)
    return;
  size_t want = kMaxChunk;
  if (!decoder_ && expectedLength_ >= 0) {
    // taken_ already counts the bytes being added.
    const auto left = static_cast<size_t>(std::max<int64_t>(expectedLength_ - taken_, 0));
    want = std::min(kMaxChunk, needed + left);
  }
  chunk.reserve(std::max(want, needed));
}

void BodySink::noteWaiting() {
  if (!dirty_) {
    dirty_ = true;
    outlet_.bodyWaiting();
  }
}

void BodySink::dropDecoding() {
  heldInput_ = {};
  decoder_.reset();
}

Error BodySink::decodingError(const ContentDecoder::Failure& failure) const {
  return Error::url(URLError::cannotDecodeRawData, outlet_.failingURL(), failure.domain,
                    failure.code, failure.reason);
}

Error BodySink::fileError(long code, int failure) const {
  return Error::url(code, outlet_.failingURL(), NSPOSIXErrorDomain, failure,
                    std::strerror(failure));
}

std::optional<Error> BodySink::finishDecoding() const {
  if (!decoder_)
    return std::nullopt;
  if (auto failure = decoder_->finish())
    return decodingError(*failure);
  return std::nullopt;
}

}  // namespace ostrel::net::detail
