// The content decoder's contract at its edges, on data encoded here with each coding's library.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <ostrel/net/transfer/content_decoder.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::net::testing {
namespace {

using detail::ContentDecoder;

// Every encoder below compresses this same text, so one expected string serves all four codings.
constexpr std::string_view kText = "a body that the decoder gives back, a body that it gives back";

std::vector<uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

// kText with zlib in the gzip (windowBits 31) or zlib (15) format.
std::vector<uint8_t> zlibEncoded(int windowBits) {
  // The braces zero zalloc, zfree and opaque, which deflateInit2 reads; left null, they select
  // zlib's own allocator.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> in = bytesOf(kText);
  // deflateBound comes after deflateInit2 because the bound depends on the window and wrapper
  // chosen there. With that much room, a single deflate call with Z_FINISH reaches Z_STREAM_END.
  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(in.size())));
  stream.next_in = in.data();
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case; without this cut, zero bytes would follow the stream
  // and reach the decoder as further input.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::vector<uint8_t> brotliEncoded() {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(kText.size()));
  // Goes in as the room in `out` and comes back as the encoded length.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, kText.size(),
                                    reinterpret_cast<const uint8_t*>(kText.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::vector<uint8_t> zstdEncoded() {
  std::vector<uint8_t> out(ZSTD_compressBound(kText.size()));
  // The length and an error code come back in the same size_t, so only ZSTD_isError tells them
  // apart.
  const size_t size = ZSTD_compress(out.data(), out.size(), kText.data(), kText.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// One row of the parameter table. `contentEncoding` is what the decoder is looked up by, and
// `encode` is a plain function pointer, so a lambda put there must capture nothing.
struct Coding {
  const char* name;
  const char* contentEncoding;
  std::vector<uint8_t> (*encode)();
};

class ContentDecoderCodings : public ::testing::TestWithParam<Coding> {};

// An empty output span has no storage (a null pointer): the decoder makes no progress into it and
// stays usable.
TEST_P(ContentDecoderCodings, AnEmptyOutputSpanNeitherFailsNorSpoilsTheDecoder) {
  auto decoder = ContentDecoder::forContentEncoding(GetParam().contentEncoding);
  ASSERT_TRUE(decoder);
  const std::vector<uint8_t> encoded = GetParam().encode();
  // All the input is offered with no room for output. The decoder may still take some of it, such
  // as a header, so only `produced` has to be zero.
  const auto stalled = decoder->decode(encoded, std::span<uint8_t>());
  EXPECT_FALSE(stalled.failure) << stalled.failure->reason;
  EXPECT_EQ(stalled.produced, 0u);

  // One byte longer than the text, so a decoder that gives back a byte too many is seen in
  // `produced` instead of being stopped by the end of the buffer.
  std::vector<uint8_t> output(kText.size() + 1);
  // Goes on from what the stalled call took. Offering the input from its start again would feed
  // those bytes twice.
  const auto rest = std::span<const uint8_t>(encoded).subspan(stalled.consumed);
  const auto progress = decoder->decode(rest, output);
  ASSERT_FALSE(progress.failure) << progress.failure->reason;
  EXPECT_EQ(progress.consumed, rest.size());
  EXPECT_EQ(std::string(output.begin(), output.begin() + progress.produced), kText);
  // finish() returns a failure or nothing; nothing here means the coding ended where the input
  // did.
  EXPECT_FALSE(decoder->finish());
}

// googletest finds this by the argument's type and prints the name in its messages; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const Coding& coding, std::ostream* out) {
  *out << coding.name;
}

// Adding 16 to windowBits asks zlib for the gzip wrapper. HTTP's "deflate" is the zlib format,
// hence the plain 15. The last lambda turns each name into the test's suffix, so names must be
// unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Codings, ContentDecoderCodings,
    ::testing::Values(Coding{"gzip", "gzip", [] { return zlibEncoded(15 + 16); }},
                      Coding{"deflate", "deflate", [] { return zlibEncoded(15); }},
                      Coding{"br", "br", brotliEncoded}, Coding{"zstd", "zstd", zstdEncoded}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Everything `encoded` decodes to when it comes in pieces of `piece` bytes, with its failure.
struct Decoded {
  // Includes what came out before a failure, since each step's output is appended before its
  // failure is looked at.
  std::string text;
  std::optional<ContentDecoder::Failure> failure;
};
// Each step offers up to `piece` bytes from the first one not yet consumed: with pieces of 5 of
// which 3 are taken, the next piece starts at byte 3. It ends at a failure or once all input is
// consumed, so a step that does not fail has to consume something.
Decoded decodeInPieces(std::string_view coding, const std::vector<uint8_t>& encoded, size_t piece) {
  auto decoder = ContentDecoder::forContentEncoding(coding);
  Decoded decoded;
  // Far more than the longest text decoded here, kText twice, which is 122 bytes.
  std::vector<uint8_t> output(4096);
  for (size_t at = 0; at < encoded.size() && !decoded.failure;) {
    auto input =
        std::span<const uint8_t>(encoded).subspan(at, std::min(piece, encoded.size() - at));
    const auto progress = decoder->decode(input, output);
    decoded.text.append(output.begin(),
                        output.begin() + static_cast<std::ptrdiff_t>(progress.produced));
    decoded.failure = progress.failure;
    at += progress.consumed;
  }
  // finish() is asked only when no step has failed, so the first failure is the one reported.
  if (!decoded.failure)
    decoded.failure = decoder->finish();
  return decoded;
}

// A series of zstd frames decodes whole in any pieces; a frame in one of zstd's formats from
// before 1.0 (which libzstd would still decode) is refused as an unknown frame, first or later,
// however the body is cut.
TEST(ContentDecoderZstd, FramesDecodeInAnyPiecesAndOldFormatsAreRefused) {
  std::vector<uint8_t> twoFrames = zstdEncoded();
  // A copy, because a vector's own range must not be passed to its insert: growing would
  // invalidate the iterators being read.
  const std::vector<uint8_t> frame = twoFrames;
  twoFrames.insert(twoFrames.end(), frame.begin(), frame.end());
  const std::string twice = std::string(kText) + std::string(kText);
  // Written into the body least significant byte first, so 0xFD2FB522 becomes 22 B5 2F FD.
  const uint32_t oldMagics[] = {0x1EB52FFD, 0xFD2FB522, 0xFD2FB523, 0xFD2FB524,
                                0xFD2FB525, 0xFD2FB526, 0xFD2FB527};
  // Pieces of 1 and 3 split the four magic bytes over several calls, 5 brings a first magic whole
  // with one byte more, and the last size hands over the body at once.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{5}, twoFrames.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const Decoded good = decodeInPieces("zstd", twoFrames, piece);
    EXPECT_FALSE(good.failure) << good.failure->reason;
    EXPECT_EQ(good.text, twice);
    for (uint32_t magic : oldMagics) {
      for (bool second : {false, true}) {
        std::vector<uint8_t> body = frame;
        // Where the frame to be spoilt starts: the body's first byte, or just past one good frame.
        const size_t at = second ? frame.size() : 0;
        if (second)
          body.insert(body.end(), frame.begin(), frame.end());
        // Only the magic is replaced; the rest of the frame stays valid, so the refusal can come
        // from nothing else.
        for (size_t i = 0; i < 4; ++i)
          body[at + i] = static_cast<uint8_t>(magic >> (8 * i));
        const Decoded refused = decodeInPieces("zstd", body, piece);
        ASSERT_TRUE(refused.failure) << std::hex << magic;
        EXPECT_EQ(refused.failure->reason, "Unknown frame descriptor in zstd data")
            << std::hex << magic;
        // A refused second frame does not take back the text of the good frame before it.
        EXPECT_EQ(refused.text, second ? std::string(kText) : "");
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::net::testing
