// The serve mode's frame decoder on arbitrary bytes, fed once whole and once split into pieces
// whose sizes the input picks: the frames taken out, the error (with its position) and whether a
// partial frame is left over must not depend on how the stream was split.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "serve/frame_codec.h"

namespace {

using ostrel::Frame;
using ostrel::FrameDecoder;

struct Outcome {
  std::vector<Frame> frames;
  std::string malformed;  // empty while the stream is well formed
  bool partial = false;

  bool operator==(const Outcome& other) const {
    if (frames.size() != other.frames.size() || malformed != other.malformed ||
        partial != other.partial) {
      return false;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame& a = frames[i];
      const Frame& b = other.frames[i];
      if (a.type != b.type || a.id != b.id || a.channel != b.channel || a.payload != b.payload)
        return false;
    }
    return true;
  }
};

// Takes out everything the decoder has ready.
void drain(FrameDecoder& decoder, Outcome& outcome) {
  while (outcome.malformed.empty()) {
    FrameDecoder::Result result = decoder.next();
    if (auto* frame = std::get_if<Frame>(&result)) {
      outcome.frames.push_back(std::move(*frame));
    } else if (auto* malformed = std::get_if<FrameDecoder::Malformed>(&result)) {
      outcome.malformed = malformed->reason;
    } else {
      return;
    }
  }
}

Outcome decodeInPieces(std::span<const uint8_t> stream, std::span<const uint8_t> pieceSizes) {
  FrameDecoder decoder;
  Outcome outcome;
  std::size_t offset = 0;
  for (std::size_t turn = 0; offset < stream.size(); ++turn) {
    std::size_t piece = stream.size() - offset;
    if (!pieceSizes.empty())
      piece = std::min<std::size_t>(piece, pieceSizes[turn % pieceSizes.size()] + 1u);
    decoder.append(stream.subspan(offset, piece));
    offset += piece;
    drain(decoder, outcome);
  }
  outcome.partial = outcome.malformed.empty() && !decoder.empty();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::span<const uint8_t> input(data, size);
  const std::size_t splitCount = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::span<const uint8_t> pieceSizes = input.subspan(1, splitCount);
  const std::span<const uint8_t> stream = input.subspan(1 + splitCount);

  const Outcome whole = decodeInPieces(stream, {});
  const Outcome split = decodeInPieces(stream, pieceSizes);
  FUZZ_REQUIRE(whole == split, "the outcome does not depend on how the input was split");
  for (const Frame& frame : whole.frames) {
    FrameDecoder again;
    again.append(ostrel::encodeFrame(frame));
    Outcome reread;
    drain(again, reread);
    FUZZ_REQUIRE(reread.frames.size() == 1 && reread.malformed.empty() && again.empty(),
                 "an encoded frame decodes as one frame");
    FUZZ_REQUIRE(reread.frames[0].payload == frame.payload &&
                     reread.frames[0].channel == frame.channel && reread.frames[0].id == frame.id,
                 "an encoded frame decodes to itself");
  }
  return 0;
}
