#include <ostrel/net/transfer/data_body_sink.h>

#include <algorithm>
#include <utility>

namespace ostrel::net::detail {
namespace {

std::atomic<size_t> peakUndelivered{0};

void notePeak(size_t value) {
  size_t seen = peakUndelivered.load(std::memory_order_relaxed);
  while (value > seen && !peakUndelivered.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

size_t DataBodySink::peakUndeliveredBytes() {
  return peakUndelivered.load();
}

void DataBodySink::resetPeakUndeliveredBytes() {
  peakUndelivered.store(0);
}

size_t DataBodySink::reservedBytes() const {
  size_t reserved = pending_.capacity() + heldInputCapacity();
  for (const auto& chunk : kept_)
    reserved += chunk.capacity();
  return reserved;
}

// Encoded input is taken only while the decoder's output has room; plain body is taken while
// the window holds all of it.
bool DataBodySink::mustWait(size_t size) {
  const bool full = hasDecoder() ? decoderBlocked() : heldBytes() + size > kMaxUndelivered;
  if (!windowed_ || !full)
    return false;
  paused_ = true;
  waitForDrain();
  return true;
}

size_t DataBodySink::roomForDecoded() const {
  if (!windowed_)
    return kDecodeStep;
  const size_t held = heldBytes();
  return held >= kMaxUndelivered ? 0 : std::min(kDecodeStep, kMaxUndelivered - held);
}

// Fills the chunk being joined up to kMaxChunk and cuts it there before starting the next, so
// that the body is copied once, out of the transport's buffer, and each chunk is moved, never
// split. Within a pass that brings a bulk arrival, the chunk after a cut is reserved whole too,
// though its first bytes are only the rest of a write.
bool DataBodySink::takeDecoded(const uint8_t* bytes, size_t size) {
  taken_ += static_cast<int64_t>(size);
  takenThisPass_ += size;
  while (size > 0) {
    const size_t take = std::min(size, kMaxChunk - pending_.size());
    reserveChunk(pending_, take, takenThisPass_);
    pending_.insert(pending_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    if (pending_.size() >= kMaxChunk)
      cutChunk();
  }
  noteWaiting();
  return true;
}

// The chunk being joined is done: to the delegate, or kept while the disposition is awaited.
// The next chunk's buffer waits for its first bytes.
void DataBodySink::cutChunk() {
  holdUntil_.reset();
  if (pending_.empty())
    return;
  std::vector<uint8_t> chunk;
  chunk.swap(pending_);
  if (!outlet_.keepsBodyWhole()) {
    send(std::move(chunk));
    return;
  }
  keptBytes_ += chunk.size();
  kept_.push_back(std::move(chunk));
}

void DataBodySink::send(std::vector<uint8_t> chunk) {
  notePeak(undelivered_ += chunk.size());
  outlet_.sendChunk(std::move(chunk));
}

void DataBodySink::sendKept() {
  std::vector<std::vector<uint8_t>> kept;
  kept.swap(kept_);
  keptBytes_ = 0;
  for (auto& chunk : kept)
    send(std::move(chunk));
}

void DataBodySink::releaseDisposition() {
  sendKept();
  cutChunk();
}

bool DataBodySink::flush() {
  dirty_ = false;
  const bool bulkPass = std::exchange(takenThisPass_, 0) >= kBulkArrival;
  if (!outlet_.keepsBodyWhole() && !holdChunk(bulkPass))
    cutChunk();
  return true;
}

// A new wait starts only after a bulk arrival; a chunk that waits already goes once its time is
// up, whatever the pass brought (a flush that comes earlier, asked for by a chunk cut since or
// for another reason, leaves it waiting). Nothing waits once the outlet will not flush again.
bool DataBodySink::holdChunk(bool bulkPass) {
  if (pending_.empty() || !outlet_.flushesLater())
    return false;
  const auto now = std::chrono::steady_clock::now();
  if (holdUntil_)
    return now < *holdUntil_;
  if (!bulkPass)
    return false;
  holdUntil_ = now + kHoldFor;
  outlet_.flushAt(*holdUntil_);
  return true;
}

void DataBodySink::delivered(size_t bytes) {
  const size_t left = undelivered_ -= bytes;
  if (left <= kResumeBelow && waitingForDrain_.exchange(false))
    outlet_.resumeLater();
}

// Asks the delegate side for a resume once it has caught up, or for one at once when it caught
// up before the request was seen.
void DataBodySink::waitForDrain() {
  waitingForDrain_ = true;
  if (undelivered_ <= kResumeBelow && waitingForDrain_.exchange(false))
    outlet_.resumeLater();
}

DataBodySink::Resume DataBodySink::resume() {
  if (!holding())
    return Resume::wait;
  if (undelivered_ > kResumeBelow) {
    waitForDrain();
    return Resume::wait;
  }
  if (decoderBlocked()) {
    if (!decodeHeldInput())
      return Resume::failed;
    if (decoderBlocked()) {
      waitForDrain();
      return Resume::wait;
    }
  }
  if (!paused_)
    return Resume::caughtUp;
  paused_ = false;
  return Resume::unpause;
}

void DataBodySink::end(bool deliver) {
  if (deliver) {
    sendKept();
    cutChunk();
  }
  pending_ = {};
  kept_ = {};
  keptBytes_ = 0;
  dropDecoding();
}

}  // namespace ostrel::net::detail
