#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ostrel/net/error.h>
#include <ostrel/net/transfer/content_decoder.h>

namespace ostrel::net::detail {

// What a transfer's two body sinks share: body bytes as the transport writes them, decoded (when
// a decoder is set) only as far as the sink has room, and handed on to the sink's own job, which
// DataBodySink (chunks for a data task's delegate, with flow control) and DownloadBodySink (a
// download's file) each do. Nothing is reserved before body arrives.
//
// Threads: the transfer's loop thread (a data sink's `delivered` aside). The sink owns its
// decoder and the input it keeps back; the outlet (the transfer) outlives it.
class BodySink {
 public:
  // Where the body goes; called on the loop thread unless said otherwise.
  class Outlet {
   public:
    virtual ~Outlet() = default;
    // A data task's chunk for the delegate; `delivered(size)` follows once the delegate took it.
    virtual void sendChunk(std::vector<uint8_t> chunk) = 0;
    // A download wrote `bytes` to its file, `total` so far.
    virtual void wroteToFile(int64_t bytes, int64_t total) = 0;
    // Body waits for the end of the loop pass (`flush`).
    virtual void bodyWaiting() = 0;
    // Whether `flush` will come again on its own (the transport runs): only then may body wait
    // past a flush.
    virtual bool flushesLater() const = 0;
    // Asks for `flush` again at `when`, or soon after.
    virtual void flushAt(std::chrono::steady_clock::time_point when) = 0;
    // Any thread: the delegate has caught up; call `resume` on the loop thread.
    virtual void resumeLater() = 0;
    // Whether the delegate has yet to allow a data task's response: until then its body is kept,
    // not handed over, and `releaseDisposition` hands it over.
    virtual bool keepsBodyWhole() const = 0;
    // The URL that errors name.
    virtual std::string failingURL() const = 0;
  };

  enum class Intake { taken, pause, failed };

  // The largest chunk a sink joins body into before handing it on.
  static constexpr size_t kMaxChunk = size_t{1} << 20;
  // A first arrival at least this large is taken for a bulk body: its chunk is reserved whole.
  // A smaller one gets only what it brings, and the chunk grows as more comes, so that thousands
  // of transfers that trickle hold little more than the bytes they have.
  static constexpr size_t kBulkArrival = size_t{16} << 10;

  virtual ~BodySink() = default;
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // Bodies from now on are decoded by `decoder` (nullptr: taken as they come).
  void setDecoder(std::unique_ptr<ContentDecoder> decoder);
  // The length the response states for its body, -1 when unknown; sizes the first chunk.
  void setExpectedLength(int64_t length) { expectedLength_ = length; }

  // Body bytes as the transport writes them: taken, or refused until the sink has room again.
  Intake take(std::span<const uint8_t> bytes);
  // End of a loop pass: hands on what was joined; false when that failed (`failure` says why).
  virtual bool flush() = 0;

  // Whether decoded body is still to come from input kept back.
  bool decoderBlocked() const { return decoderBlocked_; }
  // At the end of the body: the error of encoded data that stopped before its end.
  std::optional<Error> finishDecoding() const;
  // Why the last take, flush or resume failed.
  const std::optional<Error>& failure() const { return failure_; }

 protected:
  // The most decoded body one decoder call produces.
  static constexpr size_t kDecodeStep = size_t{64} << 10;

  explicit BodySink(Outlet& outlet) : outlet_(outlet) {}

  // The sink's job: decoded body, `size` bytes at `bytes`; false when it cannot be kept.
  virtual bool takeDecoded(const uint8_t* bytes, size_t size) = 0;
  // Whether `size` more bytes of plain body, or encoded input while the decoder waits for room,
  // must wait: the transport is paused.
  virtual bool mustWait(size_t /*size*/) { return false; }
  // How much more decoded body there is room for now (at most kDecodeStep).
  virtual size_t roomForDecoded() const { return kDecodeStep; }
  // The decoder stopped for room with input kept back.
  virtual void decoderStopped() {}

  // Decodes the input kept back as far as there is room now; false when the body cannot be
  // decoded (failure_ says why).
  bool decodeHeldInput();
  // Makes room in `chunk` for `size` more bytes that came in an arrival of `arrival` bytes (the
  // transport's write, or all a loop pass brought). When they do not fit, a bulk arrival reserves
  // the chunk whole: as large as the body is known to need, up to kMaxChunk, so that the chunk is
  // never grown (and its bytes copied again) on the way; a small one gets only what it brings.
  void reserveChunk(std::vector<uint8_t>& chunk, size_t size, size_t arrival) const;
  // Tells the outlet once per loop pass that body waits for `flush`.
  void noteWaiting();
  // The transport has ended or failed: the decoder and what it kept back go.
  void dropDecoding();
  // A file error of `code` whose underlying error is the errno value `failure`.
  Error fileError(long code, int failure) const;
  bool hasDecoder() const { return decoder_ != nullptr; }
  size_t heldInputCapacity() const { return heldInput_.capacity(); }

  // The transfer that owns this sink: it outlives the sink.
  Outlet& outlet_;
  int64_t expectedLength_ = -1;
  // Decoded body taken so far.
  int64_t taken_ = 0;
  bool dirty_ = false;
  std::optional<Error> failure_;

 private:
  std::optional<size_t> decode(std::span<const uint8_t> input);
  Error decodingError(const ContentDecoder::Failure& failure) const;

  // A decoder stopped for room keeps the input it has not used in heldInput_ (at most one of the
  // transport's writes) and may hold decoded output still to come.
  std::unique_ptr<ContentDecoder> decoder_;
  std::vector<uint8_t> heldInput_;
  bool decoderBlocked_ = false;
};

}  // namespace ostrel::net::detail
