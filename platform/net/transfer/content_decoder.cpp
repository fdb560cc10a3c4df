#include <ostrel/net/transfer/content_decoder.h>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include <ostrel/net/url_request.h>

namespace ostrel::net::detail {

// One coding's decoder. `step` moves what it can from `input` to `output` and advances both.
class ContentDecoder::Stage {
 public:
  explicit Stage(const char* coding, const char* domain) : coding_(coding), domain_(domain) {}
  virtual ~Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  virtual std::optional<Failure> step(std::span<const uint8_t>& input,
                                      std::span<uint8_t>& output) = 0;
  // Whether the coding's data has reached its proper end.
  bool ended() const { return ended_; }
  // The failure of data that stops before its end.
  virtual Failure truncated() const = 0;

 protected:
  Failure failure(long code, const std::string& reason) const {
    return Failure{domain_, code, reason + " in " + coding_ + " data"};
  }
  Failure afterTheEnd() const { return failure(0, "data after the end of the stream"); }
  std::string endedEarly() const { return std::string("unexpected end of ") + coding_ + " data"; }

  const char* const coding_;
  const char* const domain_;
  bool ended_ = false;
};

namespace {

// zlib's counters are 32 bits wide; larger spans are taken in several steps.
uInt zlibSize(size_t size) {
  return static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
}

// gzip (a series of members, each checked by its CRC) or deflate (the zlib format, checked by
// its Adler-32).
class ZlibStage final : public ContentDecoder::Stage {
 public:
  explicit ZlibStage(bool gzip) : Stage(gzip ? "gzip" : "deflate", "zlib"), gzip_(gzip) {
    ready_ = inflateInit2(&stream_, gzip ? 15 + 16 : 15) == Z_OK;
  }
  ~ZlibStage() override {
    if (ready_)
      inflateEnd(&stream_);
  }

  std::optional<ContentDecoder::Failure> step(std::span<const uint8_t>& input,
                                              std::span<uint8_t>& output) override {
    if (!ready_)
      return failure(Z_MEM_ERROR, "cannot set up the decoder");
    if (ended_ && !input.empty()) {
      if (!gzip_)
        return afterTheEnd();
      inflateReset(&stream_);  // the next gzip member
      ended_ = false;
    }
    // zlib refuses a null output pointer even with no room, which an empty span may have.
    static Bytef noRoom;
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = zlibSize(input.size());
    stream_.next_out = output.empty() ? &noRoom : output.data();
    stream_.avail_out = zlibSize(output.size());
    const uInt inBefore = stream_.avail_in;
    const uInt outBefore = stream_.avail_out;
    const int result = inflate(&stream_, Z_NO_FLUSH);
    input = input.subspan(inBefore - stream_.avail_in);
    output = output.subspan(outBefore - stream_.avail_out);
    switch (result) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress possible with what was given
        return std::nullopt;
      case Z_STREAM_END:
        ended_ = true;
        return std::nullopt;
      case Z_NEED_DICT:
        return failure(result, "a preset dictionary is needed");
      default:
        return failure(result, stream_.msg ? stream_.msg : zError(result));
    }
  }

  ContentDecoder::Failure truncated() const override {
    return ContentDecoder::Failure{domain_, Z_BUF_ERROR, endedEarly()};
  }

 private:
  const bool gzip_;
  z_stream stream_{};
  bool ready_ = false;
};

class BrotliStage final : public ContentDecoder::Stage {
 public:
  BrotliStage()
      : Stage("br", "brotli"), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliStage() override {
    if (state_)
      BrotliDecoderDestroyInstance(state_);
  }

  std::optional<ContentDecoder::Failure> step(std::span<const uint8_t>& input,
                                              std::span<uint8_t>& output) override {
    if (!state_)
      return failure(0, "cannot set up the decoder");
    if (ended_)
      return input.empty() ? std::nullopt : std::optional(afterTheEnd());
    size_t availableIn = input.size();
    const uint8_t* nextIn = input.data();
    size_t availableOut = output.size();
    uint8_t* nextOut = output.data();
    const auto result = BrotliDecoderDecompressStream(state_, &availableIn, &nextIn, &availableOut,
                                                      &nextOut, nullptr);
    input = input.subspan(input.size() - availableIn);
    output = output.subspan(output.size() - availableOut);
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      const auto code = BrotliDecoderGetErrorCode(state_);
      return failure(code, BrotliDecoderErrorString(code));
    }
    ended_ = result == BROTLI_DECODER_RESULT_SUCCESS;
    return std::nullopt;
  }

  ContentDecoder::Failure truncated() const override {
    return ContentDecoder::Failure{domain_, BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT, endedEarly()};
  }

 private:
  BrotliDecoderState* state_;
};

// A series of zstd frames. Windows are held to 8 MiB (the limit HTTP sets for this coding), so
// a frame cannot make the decoder take more memory than that. libzstd also decodes the formats
// from before 1.0, which are not this coding, and switches to them on a frame's magic; so each
// frame's magic is gathered whole, across pieces, and checked before libzstd sees any of it.
class ZstdStage final : public ContentDecoder::Stage {
 public:
  static constexpr int kWindowLogMax = 23;

  ZstdStage() : Stage("zstd", "zstd"), stream_(ZSTD_createDStream()) {
    ready_ = stream_ && !ZSTD_isError(ZSTD_initDStream(stream_)) &&
             !ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kWindowLogMax));
  }
  ~ZstdStage() override { ZSTD_freeDStream(stream_); }

  std::optional<ContentDecoder::Failure> step(std::span<const uint8_t>& input,
                                              std::span<uint8_t>& output) override {
    if (!ready_)
      return failure(ZSTD_error_memory_allocation, "cannot set up the decoder");
    if (magicSize_ < magic_.size()) {
      gatherMagic(input);
      if (magicSize_ < magic_.size())
        return std::nullopt;
      if (isLegacyMagic())
        return failure(ZSTD_error_prefix_unknown, ZSTD_getErrorString(ZSTD_error_prefix_unknown));
    }
    if (magicFed_ < magic_.size()) {
      std::span<const uint8_t> magic = std::span<const uint8_t>(magic_).subspan(magicFed_);
      const size_t before = magic.size();
      if (auto failed = decode(magic, output))
        return failed;
      magicFed_ += before - magic.size();
      if (magicFed_ < magic_.size())
        return std::nullopt;
    }
    return decode(input, output);
  }

  ContentDecoder::Failure truncated() const override {
    return ContentDecoder::Failure{domain_, ZSTD_error_srcSize_wrong, endedEarly()};
  }

 private:
  std::optional<ContentDecoder::Failure> decode(std::span<const uint8_t>& input,
                                                std::span<uint8_t>& output) {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    const size_t result = ZSTD_decompressStream(stream_, &out, &in);
    input = input.subspan(in.pos);
    output = output.subspan(out.pos);
    if (ZSTD_isError(result))
      return failure(ZSTD_getErrorCode(result), ZSTD_getErrorName(result));
    // Zero: a frame is complete and flushed, and libzstd stopped at its end; what follows is the
    // next frame's magic. A call that moved nothing leaves that as it was.
    if (result == 0) {
      ended_ = true;
      magicSize_ = magicFed_ = 0;
    } else if (in.pos > 0 || out.pos > 0) {
      ended_ = false;
    }
    return std::nullopt;
  }

  void gatherMagic(std::span<const uint8_t>& input) {
    const size_t take = std::min(input.size(), magic_.size() - magicSize_);
    std::copy_n(input.begin(), take, magic_.begin() + static_cast<std::ptrdiff_t>(magicSize_));
    magicSize_ += take;
    input = input.subspan(take);
    if (take > 0)
      ended_ = false;
  }

  // The magics of zstd's formats 0.1 to 0.7, little-endian on the wire.
  bool isLegacyMagic() const {
    const uint32_t magic = uint32_t{magic_[0]} | uint32_t{magic_[1]} << 8 |
                           uint32_t{magic_[2]} << 16 | uint32_t{magic_[3]} << 24;
    return magic == 0x1EB52FFD || (magic >= 0xFD2FB522 && magic <= 0xFD2FB527);
  }

  ZSTD_DStream* stream_;
  bool ready_ = false;
  // The current frame's first four bytes: how many have come, and how many libzstd has taken.
  std::array<uint8_t, 4> magic_{};
  size_t magicSize_ = 0;
  size_t magicFed_ = 0;
};

// How much decoded data one stage hands the next at a time in a stacked coding.
constexpr size_t kStageBuffer = size_t{32} << 10;

// The stage for one coding token; nullptr for a coding this decoder does not know.
std::unique_ptr<ContentDecoder::Stage> stageFor(std::string_view coding) {
  if (sameHeaderFieldName(coding, "gzip") || sameHeaderFieldName(coding, "x-gzip"))
    return std::make_unique<ZlibStage>(true);
  if (sameHeaderFieldName(coding, "deflate"))
    return std::make_unique<ZlibStage>(false);
  if (sameHeaderFieldName(coding, "br"))
    return std::make_unique<BrotliStage>();
  if (sameHeaderFieldName(coding, "zstd"))
    return std::make_unique<ZstdStage>();
  return nullptr;
}

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::forContentEncoding(std::string_view codings) {
  std::vector<std::unique_ptr<Stage>> stages;
  while (!codings.empty()) {
    const size_t comma = codings.find(',');
    const std::string_view coding = trimmedBlanks(codings.substr(0, comma));
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
    if (coding.empty() || sameHeaderFieldName(coding, "identity"))
      continue;
    auto stage = stageFor(coding);
    if (!stage)
      return nullptr;
    stages.push_back(std::move(stage));
  }
  if (stages.empty())
    return nullptr;
  // The codings are listed in the order they were applied; they come off in reverse.
  std::reverse(stages.begin(), stages.end());
  return std::unique_ptr<ContentDecoder>(new ContentDecoder(std::move(stages)));
}

ContentDecoder::ContentDecoder(std::vector<std::unique_ptr<Stage>> stages)
    : stages_(std::move(stages)), buffers_(stages_.size() - 1) {
  for (auto& buffer : buffers_)
    buffer.bytes.resize(kStageBuffer);
}

ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Progress ContentDecoder::decode(std::span<const uint8_t> input,
                                                std::span<uint8_t> output) {
  if (failure_)
    return Progress{0, 0, failure_};
  if (!input.empty())
    sawInput_ = true;
  std::span<const uint8_t> in = input;
  std::span<uint8_t> out = output;
  // Sweeps the stages from the outermost coding inwards until a sweep moves nothing: each stage
  // drains into the next, and the last into `output`.
  for (bool moved = true; moved && !failure_;) {
    moved = false;
    for (size_t i = 0; i < stages_.size() && !failure_; ++i)
      moved = runStage(i, in, out) || moved;
  }
  return Progress{input.size() - in.size(), output.size() - out.size(), failure_};
}

bool ContentDecoder::runStage(size_t index, std::span<const uint8_t>& input,
                              std::span<uint8_t>& output) {
  const bool first = index == 0;
  const bool last = index + 1 == stages_.size();
  Buffer* from = first ? nullptr : &buffers_[index - 1];
  Buffer* to = last ? nullptr : &buffers_[index];
  if (to && to->begin > 0) {
    std::memmove(to->bytes.data(), to->bytes.data() + to->begin, to->end - to->begin);
    to->end -= to->begin;
    to->begin = 0;
  }
  std::span<const uint8_t> source =
      first ? input
            : std::span<const uint8_t>(from->bytes.data() + from->begin, from->end - from->begin);
  std::span<uint8_t> target =
      last ? output : std::span<uint8_t>(to->bytes.data() + to->end, to->bytes.size() - to->end);
  const size_t sourceBefore = source.size();
  const size_t targetBefore = target.size();
  if (auto failure = stages_[index]->step(source, target)) {
    failure_ = std::move(failure);
    return false;
  }
  const size_t used = sourceBefore - source.size();
  const size_t made = targetBefore - target.size();
  if (first) {
    input = source;
  } else {
    from->begin += used;
  }
  if (last) {
    output = target;
  } else {
    to->end += made;
  }
  return used > 0 || made > 0;
}

std::optional<ContentDecoder::Failure> ContentDecoder::finish() const {
  if (failure_)
    return failure_;
  if (!sawInput_)
    return std::nullopt;
  for (const auto& stage : stages_) {
    if (!stage->ended())
      return stage->truncated();
  }
  return std::nullopt;
}

}  // namespace ostrel::net::detail