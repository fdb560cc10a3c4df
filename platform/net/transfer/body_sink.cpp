#include <ostrel/net/transfer/body_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <ostrel/files/descriptor.h>
#include <ostrel/net/resumption/download_resumption.h>

namespace ostrel::net::detail {
namespace {

// The most decoded body one decoder call produces.
constexpr size_t kDecodeStep = size_t{64} << 10;

std::atomic<size_t> peakUndelivered{0};

void notePeak(size_t value) {
  size_t seen = peakUndelivered.load(std::memory_order_relaxed);
  while (value > seen && !peakUndelivered.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

BodySink::BodySink(Outlet& outlet, TaskKind kind, bool windowed)
    : outlet_(outlet), kind_(kind), windowed_(windowed) {}

// A download that never reached its end leaves no file behind.
BodySink::~BodySink() {
  if (file_ >= 0)
    closeFile(true);
}

size_t BodySink::peakUndeliveredBytes() {
  return peakUndelivered.load();
}

void BodySink::resetPeakUndeliveredBytes() {
  peakUndelivered.store(0);
}

std::optional<Error> BodySink::openFile(DownloadResumption* resumption) {
  if (resumption && (file_ = resumption->reopenPartialFile()) >= 0) {
    filePath_ = resumption->partialFile();
    written_ = resumption->offset();
    return std::nullopt;
  }
  std::error_code error;
  std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error)
    directory = "/tmp";
  std::string pattern = (directory / "ostrel-download-XXXXXX").string();
  file_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (file_ < 0)
    return fileError(URLError::cannotCreateFile, errno);
  filePath_ = pattern;
  return std::nullopt;
}

void BodySink::setDecoder(std::unique_ptr<ContentDecoder> decoder) {
  decoder_ = std::move(decoder);
}

void BodySink::releaseDisposition() {
  deliverPending();
}

BodySink::Intake BodySink::take(std::span<const uint8_t> bytes) {
  // Encoded input is taken only while the decoder's output has room; plain body is taken while
  // the window holds all of it.
  const bool full =
      decoder_ ? decoderBlocked_ : pending_.size() + undelivered_ + bytes.size() > kMaxUndelivered;
  if (windowed_ && full) {
    paused_ = true;
    waitForDrain();
    return Intake::pause;
  }
  if (!decoder_)
    return takeDecoded(bytes.data(), bytes.size()) ? Intake::taken : Intake::failed;
  const auto consumed = decode(bytes);
  if (!consumed)
    return Intake::failed;
  heldInput_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*consumed), bytes.end());
  if (decoderBlocked_)
    waitForDrain();
  return Intake::taken;
}

// Hands body on to the delegate's chunks, or to what a download writes to its file.
bool BodySink::takeDecoded(const uint8_t* bytes, size_t size) {
  taken_ += static_cast<int64_t>(size);
  if (kind_ == TaskKind::data && !outlet_.keepsBodyWhole()) {
    appendInChunks(bytes, size);
  } else {
    reserveFor(size);
    pending_.insert(pending_.end(), bytes, bytes + size);
    if (kind_ == TaskKind::download && pending_.size() >= kMaxChunk && !writePendingToFile())
      return false;
  }
  if (!dirty_) {
    dirty_ = true;
    outlet_.bodyWaiting();
  }
  return true;
}

// How much more decoded body the window has room for; downloads and file URLs have no window.
size_t BodySink::roomForDecoded() const {
  if (!windowed_)
    return kDecodeStep;
  const size_t held = pending_.size() + undelivered_;
  return held >= kMaxUndelivered ? 0 : std::min(kDecodeStep, kMaxUndelivered - held);
}

// Decodes `input` as far as the window has room and takes what comes out. Returns how much of
// the input was used (all of it unless decoderBlocked_), or nothing when the body cannot be
// decoded (failure_ says why).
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

// A chunk's buffer is reserved when its first bytes arrive: for a bulk arrival as large as the body
// is known to need, up to a chunk; for a small one nothing beyond what the bytes take.
void BodySink::reserveFor(size_t size) {
  if (pending_.capacity() > 0 || size < kBulkArrival)
    return;
  size_t want = kMaxChunk;
  if (!decoder_ && expectedLength_ >= 0) {
    const auto left = static_cast<size_t>(std::max<int64_t>(expectedLength_ - taken_, 0));
    want = std::min(kMaxChunk, left + size);
  }
  pending_.reserve(std::max(want, size));
}

// Fills the chunk being built up to kMaxChunk and hands it over whole before starting the next,
// so that the body is copied once, out of the transport's buffer, and each chunk is moved, never
// split.
void BodySink::appendInChunks(const uint8_t* bytes, size_t size) {
  while (size > 0) {
    if (pending_.size() >= kMaxChunk)
      deliverChunk();
    reserveFor(size);
    const size_t take = std::min(size, kMaxChunk - pending_.size());
    pending_.insert(pending_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
  }
  if (pending_.size() >= kMaxChunk)
    deliverChunk();
}

bool BodySink::flush() {
  dirty_ = false;
  if (kind_ == TaskKind::download)
    return writePendingToFile();
  if (!outlet_.keepsBodyWhole())
    deliverPending();
  return true;
}

void BodySink::deliverPending() {
  while (!pending_.empty())
    deliverChunk();
}

void BodySink::deliverChunk() {
  std::vector<uint8_t> chunk;
  if (pending_.size() <= kMaxChunk) {
    chunk.swap(pending_);  // the next chunk's buffer waits for its first bytes
  } else {
    const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(kMaxChunk);
    chunk.assign(pending_.begin(), end);
    pending_.erase(pending_.begin(), end);
  }
  notePeak(undelivered_ += chunk.size());
  outlet_.sendChunk(std::move(chunk));
}

void BodySink::startOver() {
  if (written_ == 0)
    return;
  written_ = 0;
  if (ftruncate(file_, 0) == 0 && lseek(file_, 0, SEEK_SET) == 0)
    return;
  failure_ = fileError(URLError::cannotWriteToFile, errno);
  close(file_);
  file_ = -1;  // the next write fails with failure_
}

std::string BodySink::releasePartialFile() {
  writePendingToFile();
  closeFile(false);
  pending_ = {};
  return std::exchange(filePath_, {});
}

bool BodySink::writePendingToFile() {
  if (pending_.empty())
    return true;
  if (file_ < 0)
    return false;  // the file could not be started over; failure_ says why
  const auto* bytes = reinterpret_cast<const char*>(pending_.data());
  if (const int error = files::writeAll(file_, bytes, pending_.size())) {
    failure_ = fileError(URLError::cannotWriteToFile, error);
    return false;
  }
  const auto done = static_cast<int64_t>(pending_.size());
  written_ += done;
  pending_.clear();
  outlet_.wroteToFile(done, written_);
  return true;
}

void BodySink::delivered(size_t bytes) {
  const size_t left = undelivered_ -= bytes;
  if (left <= kResumeBelow && waitingForDrain_.exchange(false))
    outlet_.resumeLater();
}

// Asks the delegate side for a resume once it has caught up, or for one at once when it caught
// up before the request was seen.
void BodySink::waitForDrain() {
  waitingForDrain_ = true;
  if (undelivered_ <= kResumeBelow && waitingForDrain_.exchange(false))
    outlet_.resumeLater();
}

BodySink::Resume BodySink::resume() {
  if (!holding())
    return Resume::wait;
  if (undelivered_ > kResumeBelow) {
    waitForDrain();
    return Resume::wait;
  }
  if (decoderBlocked_) {
    const auto consumed = decode(heldInput_);
    if (!consumed)
      return Resume::failed;
    heldInput_.erase(heldInput_.begin(),
                     heldInput_.begin() + static_cast<std::ptrdiff_t>(*consumed));
    if (decoderBlocked_) {
      waitForDrain();
      return Resume::wait;
    }
  }
  if (!paused_)
    return Resume::caughtUp;
  paused_ = false;
  return Resume::unpause;
}

void BodySink::end(bool failed, bool deliver) {
  if (kind_ == TaskKind::data && deliver)
    deliverPending();
  closeFile(failed);
  pending_ = {};
  heldInput_ = {};
  decoder_.reset();
}

void BodySink::closeFile(bool remove) {
  if (file_ >= 0) {
    close(file_);
    file_ = -1;
  }
  if (remove && !filePath_.empty()) {
    unlink(filePath_.c_str());
    filePath_.clear();
  }
}

}  // namespace ostrel::net::detail