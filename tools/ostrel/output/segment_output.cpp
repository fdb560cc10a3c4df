#include "output/segment_output.h"

#include "output/fd_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace ostrel {
namespace {

// A reader may splice our pages onward into a pipe of its own, which can be as large as the
// system lets an unprivileged process make one (fs.pipe-max-size, 1 MiB by default).
constexpr uint64_t kOnwardPipeBytes = 1 << 20;

bool isPipe(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

// For a buffer that outlives its output while a pipe could still refer to it: it stays reachable
// until the process exits and is never freed, since free() would write into it.
void keepUntilExit(std::shared_ptr<const void> buffer) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<const void>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(buffer));
}

}  // namespace

SegmentOutput::SegmentOutput(int fd)
    : fd_(fd), splicing_(isPipe(fd)), staging_(std::make_shared<std::string>()) {}

SegmentOutput::~SegmentOutput() {
  for (auto& held : retiring_)
    keepUntilExit(std::move(held.buffer));
}

void SegmentOutput::addBytes(std::span<const uint8_t> bytes) {
  staging_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void SegmentOutput::addMessage(std::span<const uint8_t> head, const host::EncodedMessage& message) {
  addBytes(head);
  message.forEachSegment([this](const host::EncodedMessage::Segment& segment) {
    if (segment.body == nullptr) {
      addBytes(segment.bytes);
      return;
    }
    addBody(*segment.body);
  });
}

void SegmentOutput::addBody(host::EncodedMessage::Body body) {
  closeTextPiece();
  bodyBytes_ += body->size();
  pieces_.push_back({0, body->size(), std::move(body)});
}

std::size_t SegmentOutput::pendingBytes() const {
  return staging_->size() + bodyBytes_;
}

void SegmentOutput::closeTextPiece() {
  if (staging_->size() > textClosed_) {
    pieces_.push_back({textClosed_, staging_->size() - textClosed_, nullptr});
    textClosed_ = staging_->size();
  }
}

std::vector<iovec> SegmentOutput::vectorOf(const std::string& text) const {
  std::vector<iovec> vector;
  vector.reserve(pieces_.size());
  for (const auto& piece : pieces_) {
    const char* start = piece.body ? reinterpret_cast<const char*>(piece.body->data())
                                   : text.data() + piece.textFrom;
    vector.push_back({const_cast<char*>(start), piece.size});
  }
  return vector;
}

bool SegmentOutput::flush() {
  closeTextPiece();
  if (pieces_.empty())
    return true;
  // Text alone is copied into the pipe, so nothing of it stays referenced there: only a flush
  // that carries bodies goes by vmsplice and has its buffers kept.
  const bool byReference = splicing_ && bodyBytes_ > 0;
  // The staging text stays where it is until the pieces pointing into it are retired.
  std::shared_ptr<const std::string> text = std::move(staging_);
  const bool written = writeVector(vectorOf(*text), byReference);
  const int writeError = errno;
  if (byReference) {
    retire(text);
    if (spareTexts_.empty()) {
      staging_ = std::make_shared<std::string>();
    } else {
      staging_ = std::move(spareTexts_.back());
      spareTexts_.pop_back();
    }
  } else {
    staging_ = std::const_pointer_cast<std::string>(std::move(text));
    staging_->clear();
    if (splicing_)
      letGoOfWhatLeft();
  }
  pieces_.clear();
  bodyBytes_ = 0;
  textClosed_ = 0;
  errno = writeError;
  return written;
}

bool SegmentOutput::writeVector(std::vector<iovec> vector, bool byReference) {
  return writeWholeVector(vector, [this, byReference](const iovec* left, int count) mutable {
    for (;;) {
      const ssize_t done = byReference ? ::vmsplice(fd_, left, static_cast<std::size_t>(count), 0)
                                       : ::writev(fd_, left, count);
      // A descriptor that reports a pipe but refuses vmsplice still takes ordinary writes.
      if (done < 0 && byReference && errno == EINVAL && !spliced_) {
        splicing_ = byReference = false;
        continue;
      }
      if (done > 0) {
        written_ += static_cast<uint64_t>(done);
        spliced_ = spliced_ || byReference;
      }
      return done;
    }
  });
}

// Keeps what was just handed to the pipe and lets go of what has surely left it.
void SegmentOutput::retire(const std::shared_ptr<const std::string>& text) {
  if (!text->empty())
    retiring_.push_back({written_, text, true});
  for (const auto& piece : pieces_) {
    if (piece.body)
      retiring_.push_back({written_, piece.body});
  }
  letGoOfWhatLeft();
}

void SegmentOutput::letGoOfWhatLeft() {
  if (retiring_.empty())
    return;
  // Once this many bytes follow a buffer, it has left our pipe and the onward one.
  const int pipeSize = ::fcntl(fd_, F_GETPIPE_SZ);
  const uint64_t ahead =
      std::max<uint64_t>(static_cast<uint64_t>(std::max(pipeSize, 0)), kOnwardPipeBytes) * 2;
  while (!retiring_.empty() && retiring_.front().end + ahead <= written_) {
    auto& held = retiring_.front();
    if (held.isText && held.buffer.use_count() == 1) {
      auto spare = std::const_pointer_cast<std::string>(
          std::static_pointer_cast<const std::string>(std::move(held.buffer)));
      spare->clear();
      spareTexts_.push_back(std::move(spare));
    }
    retiring_.pop_front();
  }
}

}  // namespace ostrel
