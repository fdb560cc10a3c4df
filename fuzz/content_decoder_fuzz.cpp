// Response bodies under every stack of content codings, fed to the decoder in pieces and with
// output room of sizes the input picks (an empty room among them, given as a span with no
// storage).
// - The decoder keeps its contract: it uses no more input and fills no more room than it was
//   given, and when it fills less than its room it has used all its input.
// - What it decodes equals what the codings' own libraries decode from the whole body at once,
//   with no failure; where they refuse the body, the decoder fails too (at a step or at the end).
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <ostrel/net/transfer/content_decoder.h>

#include "fuzz_check.h"

namespace {

using ostrel::net::detail::ContentDecoder;
using Bytes = std::vector<uint8_t>;

// Decoded output beyond this is not compared: a small input can stand for a very large body.
constexpr size_t kMaxOutput = size_t{256} << 10;

// What a reference decoder made of a whole body.
struct Reference {
  enum class Outcome { decoded, refused, tooLarge, legacy } outcome;
  Bytes bytes;
};

Reference refused() {
  return {Reference::Outcome::refused, {}};
}
Reference tooLarge() {
  return {Reference::Outcome::tooLarge, {}};
}

// gzip members one after the other, or one zlib stream (deflate), nothing after its end.
Reference zlibReference(const Bytes& input, bool gzip) {
  Bytes output(kMaxOutput + 1);
  size_t used = 0;
  size_t made = 0;
  do {
    z_stream stream{};
    if (inflateInit2(&stream, gzip ? 15 + 16 : 15) != Z_OK)
      return refused();
    stream.next_in = const_cast<Bytef*>(input.data() + used);
    stream.avail_in = static_cast<uInt>(input.size() - used);
    stream.next_out = output.data() + made;
    stream.avail_out = static_cast<uInt>(output.size() - made);
    const int result = inflate(&stream, Z_FINISH);
    used += stream.total_in;
    made += stream.total_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
      return made > kMaxOutput ? tooLarge() : refused();
  } while (gzip && used < input.size());
  if (used < input.size())
    return refused();
  output.resize(made);
  return {Reference::Outcome::decoded, std::move(output)};
}

Reference brotliReference(const Bytes& input) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  Bytes output(kMaxOutput + 1);
  size_t availableIn = input.size();
  const uint8_t* nextIn = input.data();
  size_t availableOut = output.size();
  uint8_t* nextOut = output.data();
  const auto result =
      BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
  BrotliDecoderDestroyInstance(state);
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
    return tooLarge();
  if (result != BROTLI_DECODER_RESULT_SUCCESS || availableIn != 0)
    return refused();
  output.resize(output.size() - availableOut);
  return {Reference::Outcome::decoded, std::move(output)};
}

// zstd's formats from before 1.0 are not the content coding: the decoder refuses a frame that
// starts with one of their magics, but libzstd, the reference here, still decodes them (and not
// the same in every split of a body). A body that holds such a magic anywhere is left out of the
// comparison; the decoder's tests cover the refusal.
bool holdsLegacyZstdMagic(const Bytes& input) {
  for (size_t at = 0; at + 4 <= input.size(); ++at) {
    uint32_t magic = 0;
    std::memcpy(&magic, input.data() + at, 4);
    if (magic == 0x1EB52FFD || (magic >= 0xFD2FB522 && magic <= 0xFD2FB527))
      return true;
  }
  return false;
}

// The whole body in one streaming call. Not ZSTD_decompress: that one-shot path takes blocks
// larger than a frame's window allows (an RLE block of 137 KiB in a 1 KiB window), which every
// streaming decoder, and so every HTTP client, refuses.
Reference zstdReference(const Bytes& input) {
  if (holdsLegacyZstdMagic(input))
    return {Reference::Outcome::legacy, {}};
  Bytes output(kMaxOutput + 1);
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  size_t result = ZSTD_initDStream(stream);
  while (!ZSTD_isError(result) && in.pos < in.size && out.pos < out.size)
    result = ZSTD_decompressStream(stream, &out, &in);
  ZSTD_freeDStream(stream);
  if (out.pos == out.size)
    return tooLarge();
  // A result other than 0 after all the input is a frame that never reached its end.
  if (ZSTD_isError(result) || result != 0)
    return refused();
  output.resize(out.pos);
  return {Reference::Outcome::decoded, std::move(output)};
}

Reference referenceFor(std::string_view coding, const Bytes& input) {
  if (coding == "gzip")
    return zlibReference(input, true);
  if (coding == "deflate")
    return zlibReference(input, false);
  if (coding == "br")
    return brotliReference(input);
  return zstdReference(input);
}

// A stack of codings, in the order they were applied, as Content-Encoding names them.
struct Stack {
  const char* contentEncoding;
  std::vector<std::string_view> applied;
};

const Stack kStacks[] = {
    {"gzip", {"gzip"}}, {"deflate", {"deflate"}},     {"br", {"br"}},
    {"zstd", {"zstd"}}, {"gzip, br", {"gzip", "br"}}, {"zstd, deflate", {"zstd", "deflate"}},
};

// The whole body through each coding's reference, the last coding applied first. An empty body
// decodes to nothing whatever its codings.
Reference referenceFor(const Stack& stack, Bytes input) {
  if (input.empty())
    return {Reference::Outcome::decoded, {}};
  for (auto coding = stack.applied.rbegin(); coding != stack.applied.rend(); ++coding) {
    if (input.empty())
      return refused();  // an inner coding with no data at all: not even its header
    Reference step = referenceFor(*coding, input);
    if (step.outcome != Reference::Outcome::decoded || coding + 1 == stack.applied.rend())
      return step;
    input = std::move(step.bytes);
  }
  return {Reference::Outcome::decoded, std::move(input)};
}

// The sizes of input pieces and output rooms, drawn from the input's split bytes in turn.
class Splits {
 public:
  explicit Splits(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // 0 to 63 bytes, or (a quarter of the byte values) 1 to 64 KiB.
  size_t next() {
    const uint8_t byte = bytes_.empty() ? 17 : bytes_[at_++ % bytes_.size()];
    return byte >= 0xC0 ? size_t(byte - 0xC0 + 1) << 10 : byte % 64;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

struct Decoded {
  Bytes bytes;
  std::optional<ContentDecoder::Failure> failure;
  bool cut = false;  // stopped at kMaxOutput
};

// Feeds `piece` until it is used, with rooms of the sizes `splits` gives; an empty piece drains
// what the decoder holds. False once the decoder failed or the output reached its bound.
bool feed(ContentDecoder& decoder, std::span<const uint8_t> piece, Splits& splits,
          Decoded& decoded) {
  for (bool roomNeeded = false;;) {
    size_t size = splits.next();
    if (size == 0 && roomNeeded)
      size = 1;  // an empty room again would make no progress
    Bytes room(size);
    const std::span<uint8_t> target = size == 0 ? std::span<uint8_t>() : std::span<uint8_t>(room);
    const auto progress = decoder.decode(piece, target);
    FUZZ_REQUIRE(progress.consumed <= piece.size() && progress.produced <= size,
                 "the decoder uses no more input and fills no more room than it was given");
    decoded.bytes.insert(decoded.bytes.end(), room.begin(), room.begin() + progress.produced);
    piece = piece.subspan(progress.consumed);
    if (progress.failure) {
      decoded.failure = progress.failure;
      return false;
    }
    if (decoded.bytes.size() > kMaxOutput) {
      decoded.cut = true;
      return false;
    }
    if (progress.produced < size) {
      FUZZ_REQUIRE(piece.empty(), "a decoder that fills less than its room has used its input");
      return true;
    }
    roomNeeded = size == 0;
  }
}

Decoded decodeInPieces(ContentDecoder& decoder, std::span<const uint8_t> body, Splits& splits) {
  Decoded decoded;
  while (!body.empty()) {
    const size_t size = std::min(std::max<size_t>(splits.next(), 1), body.size());
    if (!feed(decoder, body.first(size), splits, decoded))
      return decoded;
    body = body.subspan(size);
  }
  if (feed(decoder, {}, splits, decoded))
    decoded.failure = decoder.finish();
  return decoded;
}

}  // namespace

// Input: a byte that picks the stack of codings, a byte N, N bytes of piece and room sizes, then
// the encoded body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const Stack& stack = kStacks[data[0] % std::size(kStacks)];
  const size_t splitBytes = std::min<size_t>(data[1], size - 2);
  const std::span<const uint8_t> input(data + 2, size - 2);
  Splits splits(input.first(splitBytes));
  const Bytes body(input.begin() + static_cast<std::ptrdiff_t>(splitBytes), input.end());

  auto decoder = ContentDecoder::forContentEncoding(stack.contentEncoding);
  FUZZ_REQUIRE(decoder != nullptr, "every stack of known codings has a decoder");
  const Decoded decoded = decodeInPieces(*decoder, body, splits);
  const Reference reference = referenceFor(stack, body);
  switch (reference.outcome) {
    case Reference::Outcome::decoded:
      if (decoded.failure && decoded.failure->domain == "zstd" &&
          decoded.failure->code == ZSTD_error_frameParameter_windowTooLarge)
        break;  // the decoder holds zstd windows to 8 MiB; the one-shot reference needs none
      FUZZ_REQUIRE(!decoded.failure && !decoded.cut,
                   "a body the libraries decode decodes without failure");
      FUZZ_REQUIRE(decoded.bytes == reference.bytes, "the decoder gives what the libraries give");
      break;
    case Reference::Outcome::refused:
      // A body cut at the bound never reached its end, where a truncated coding fails.
      FUZZ_REQUIRE(decoded.failure.has_value() || decoded.cut, "a body the libraries refuse fails");
      break;
    case Reference::Outcome::tooLarge:
    case Reference::Outcome::legacy:
      break;
  }
  return 0;
}
