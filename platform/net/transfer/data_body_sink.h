#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <ostrel/net/transfer/body_sink.h>

namespace ostrel::net::detail {

// A data task's body: joined into chunks of up to kMaxChunk for the delegate, each chunk filled
// from the transport's buffer with one copy and handed on whole (never split or copied again),
// with the flow control that says when to stop taking body and when to go on. While the
// delegate has yet to allow the response (the outlet keeps the body whole) the chunks are cut and
// kept; allowing hands them over.
//
// A full chunk goes at once. The chunk being joined goes at the end of the loop pass, unless
// that pass brought a bulk arrival (kBulkArrival or more): body is then streaming in, and the
// chunk waits for the passes that follow, up to kHoldFor, so that each hand-off to the delegate
// (a wake-up of its queue and of whatever the delegate hands on to) carries as much as a burst
// brings. A trickle goes at the end of the pass it came in.
//
// Threads: the transfer's loop thread, except `delivered`, which the delegate queue calls. The
// sink owns the chunks it has not handed over.
class DataBodySink final : public BodySink {
 public:
  // The most body the sink holds undelivered before it stops taking more, and the level at which
  // it goes on.
  static constexpr size_t kMaxUndelivered = size_t{4} << 20;
  static constexpr size_t kResumeBelow = size_t{2} << 20;
  // The longest a chunk of a burst waits for more before it goes.
  static constexpr std::chrono::microseconds kHoldFor{1000};

  enum class Resume { wait, unpause, caughtUp, failed };

  // `windowed`: whether body beyond the window stops the transfer (over the network; a file
  // URL's one read takes everything).
  DataBodySink(Outlet& outlet, bool windowed) : BodySink(outlet), windowed_(windowed) {}

  // The delegate has allowed the response: hands over the body kept until then.
  void releaseDisposition();

  // End of a loop pass: the chunk being joined goes, or waits for more (see above).
  bool flush() override;
  // Once the delegate has caught up: whether the transport may go on.
  Resume resume();
  // Delegate queue: the delegate took a chunk of `bytes`.
  void delivered(size_t bytes);
  // Whether flow control holds the transfer back (the transport paused, or input kept back).
  bool holding() const { return paused_ || decoderBlocked(); }
  // The end of the task: the body still here is handed over when `deliver`, then dropped.
  void end(bool deliver);

  // The bytes reserved for chunks being joined and kept, and for input kept back from the
  // decoder.
  size_t reservedBytes() const;

  // The largest amount of undelivered body any data task has held since the last reset. For
  // tests of flow control.
  static size_t peakUndeliveredBytes();
  static void resetPeakUndeliveredBytes();

 private:
  bool takeDecoded(const uint8_t* bytes, size_t size) override;
  bool mustWait(size_t size) override;
  size_t roomForDecoded() const override;
  void decoderStopped() override { waitForDrain(); }

  // Body held here and not yet taken by the delegate.
  size_t heldBytes() const { return pending_.size() + keptBytes_ + undelivered_; }
  void cutChunk();
  // Whether the chunk being joined waits past this pass; `bulkPass`: the pass brought a bulk
  // arrival.
  bool holdChunk(bool bulkPass);
  void send(std::vector<uint8_t> chunk);
  void sendKept();
  void waitForDrain();

  const bool windowed_;
  bool paused_ = false;
  // The chunk being joined, and whole chunks cut while the disposition is awaited.
  std::vector<uint8_t> pending_;
  std::vector<std::vector<uint8_t>> kept_;
  size_t keptBytes_ = 0;
  // Body taken since the last flush, and when the chunk being joined stops waiting for more.
  size_t takenThisPass_ = 0;
  std::optional<std::chrono::steady_clock::time_point> holdUntil_;
  std::atomic<size_t> undelivered_{0};
  std::atomic<bool> waitingForDrain_{false};
};

}  // namespace ostrel::net::detail
