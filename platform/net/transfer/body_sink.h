#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ostrel/net/transfer/content_decoder.h>
#include <ostrel/net/transfer/session_impl.h>

namespace ostrel::net::detail {

class DownloadResumption;

// A transfer's body on its way out: decoded (when a decoder is set) only as far as the window has
// room, joined into chunks of up to kMaxChunk for a data task's delegate or written to a
// download's private temporary file, with the flow control that says when to stop taking body and
// when to go on. Nothing is reserved before body arrives.
//
// Threads: the transfer's loop thread, except `delivered`, which the delegate queue calls. The
// sink owns its buffers, its decoder and its file; the outlet (the transfer) outlives it.
class BodySink {
 public:
  // The most body a data task holds undelivered before it stops taking more, the level at which
  // it goes on, and the largest chunk handed to the delegate at once.
  static constexpr size_t kMaxUndelivered = size_t{4} << 20;
  static constexpr size_t kResumeBelow = size_t{2} << 20;
  static constexpr size_t kMaxChunk = size_t{256} << 10;
  // A first arrival at least this large is taken for a bulk body: its chunk is reserved whole.
  // A smaller one gets only what it brings, and the chunk grows as more comes, so that thousands
  // of transfers that trickle hold little more than the bytes they have.
  static constexpr size_t kBulkArrival = size_t{16} << 10;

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
    // Any thread: the delegate has caught up; call `resume` on the loop thread.
    virtual void resumeLater() = 0;
    // Whether the delegate has yet to allow a data task's response: until then its body is kept
    // whole, not cut into chunks, and `releaseDisposition` hands it over.
    virtual bool keepsBodyWhole() const = 0;
    // The URL that errors name.
    virtual std::string failingURL() const = 0;
  };

  enum class Intake { taken, pause, failed };
  enum class Resume { wait, unpause, caughtUp, failed };

  // `windowed`: whether body beyond the window stops the transfer (data tasks over the network;
  // a download's file and a file URL's one read take everything).
  BodySink(Outlet& outlet, TaskKind kind, bool windowed);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // A download's temporary file (mkstemp, mode 0600), or the partial file of an earlier attempt
  // that `resumption` reopens, written on at its end; the error when neither can be had.
  std::optional<Error> openFile(DownloadResumption* resumption);
  // The download starts over: the file is emptied. On failure every later write fails.
  void startOver();
  // A failed download's file, with what arrived before the failure written, for the task to go
  // on from or delete; "" when it has none.
  std::string releasePartialFile();
  // The bytes in a download's file.
  int64_t written() const { return written_; }
  // Bodies from now on are decoded by `decoder` (nullptr: taken as they come).
  void setDecoder(std::unique_ptr<ContentDecoder> decoder);
  // The length the response states for its body, -1 when unknown; sizes the first chunk.
  void setExpectedLength(int64_t length) { expectedLength_ = length; }
  // The delegate has allowed the response: hands over the body kept whole until then.
  void releaseDisposition();

  // Body bytes as the transport writes them: taken, or refused until `resume` says unpause.
  Intake take(std::span<const uint8_t> bytes);
  // End of a loop pass: hands over what was joined; false when a download's write failed.
  bool flush();
  // Once the delegate has caught up: whether the transport may go on.
  Resume resume();
  // Delegate queue: the delegate took a chunk of `bytes`.
  void delivered(size_t bytes);

  // Whether flow control holds the transfer back (the transport paused, or input kept back).
  bool holding() const { return paused_ || decoderBlocked_; }
  // Whether decoded body is still to come from input kept back.
  bool decoderBlocked() const { return decoderBlocked_; }
  // At the end of the body: the error of encoded data that stopped before its end.
  std::optional<Error> finishDecoding() const;
  // The end of a data task, or of a download whose body is all written (`flush`): a data task's
  // body is handed over when `deliver`; a download's file is closed, and removed when `failed`.
  void end(bool failed, bool deliver);
  // A completed download's file, closed; the caller removes it.
  const std::string& filePath() const { return filePath_; }
  // Why the last take, flush or resume failed.
  const std::optional<Error>& failure() const { return failure_; }

  // The bytes reserved for chunks being joined, and for input kept back from the decoder.
  size_t reservedBytes() const { return pending_.capacity() + heldInput_.capacity(); }

  // The largest amount of undelivered body any data task has held since the last reset. For
  // tests of flow control.
  static size_t peakUndeliveredBytes();
  static void resetPeakUndeliveredBytes();

 private:
  bool takeDecoded(const uint8_t* bytes, size_t size);
  std::optional<size_t> decode(std::span<const uint8_t> input);
  size_t roomForDecoded() const;
  void appendInChunks(const uint8_t* bytes, size_t size);
  void reserveFor(size_t size);
  void deliverPending();
  void deliverChunk();
  bool writePendingToFile();
  void waitForDrain();
  void closeFile(bool remove);
  Error decodingError(const ContentDecoder::Failure& failure) const;
  // A file error of `code` whose underlying error is the errno value `failure`.
  Error fileError(long code, int failure) const;

  // The transfer that owns this sink: it outlives the sink.
  Outlet& outlet_;
  const TaskKind kind_;
  const bool windowed_;
  int64_t expectedLength_ = -1;
  int64_t taken_ = 0;
  bool dirty_ = false;
  bool paused_ = false;

  // A decoder stopped by a full window keeps the input it has not used in heldInput_ (at most one
  // of the transport's writes) and may hold decoded output still to come.
  std::unique_ptr<ContentDecoder> decoder_;
  std::vector<uint8_t> heldInput_;
  bool decoderBlocked_ = false;

  std::vector<uint8_t> pending_;
  std::atomic<size_t> undelivered_{0};
  std::atomic<bool> waitingForDrain_{false};
  int64_t written_ = 0;
  int file_ = -1;
  std::string filePath_;
  std::optional<Error> failure_;
};

}  // namespace ostrel::net::detail