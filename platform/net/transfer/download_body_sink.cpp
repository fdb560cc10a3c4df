#include <ostrel/net/transfer/download_body_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <ostrel/files/descriptor.h>
#include <ostrel/net/resumption/download_resumption.h>
#include <ostrel/net/transfer/download_file.h>

namespace ostrel::net::detail {

// A download that never reached its end leaves no file behind.
DownloadBodySink::~DownloadBodySink() {
  if (file_ >= 0)
    closeFile(true);
}

std::optional<Error> DownloadBodySink::openFile(DownloadResumption* resumption) {
  if (resumption && (file_ = resumption->reopenPartialFile()) >= 0) {
    filePath_ = resumption->partialFile();
    written_ = resumption->offset();
    return std::nullopt;
  }
  file_ = createDownloadFile(filePath_);
  if (file_ < 0)
    return fileError(URLError::cannotCreateFile, errno);
  return std::nullopt;
}

// The piece's buffer is reserved by its first bytes and kept across writes; a write that runs
// past it grows it once, to hold a whole piece and the write that ends it from then on.
bool DownloadBodySink::takeDecoded(const uint8_t* bytes, size_t size) {
  taken_ += static_cast<int64_t>(size);
  if (pending_.empty())
    reserveChunk(pending_, size, size);
  pending_.insert(pending_.end(), bytes, bytes + size);
  if (pending_.size() >= kMaxChunk && !flush())
    return false;
  noteWaiting();
  return true;
}

bool DownloadBodySink::flush() {
  dirty_ = false;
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

void DownloadBodySink::startOver() {
  if (written_ == 0)
    return;
  written_ = 0;
  if (ftruncate(file_, 0) == 0 && lseek(file_, 0, SEEK_SET) == 0)
    return;
  failure_ = fileError(URLError::cannotWriteToFile, errno);
  close(file_);
  file_ = -1;  // the next write fails with failure_
}

std::string DownloadBodySink::releasePartialFile() {
  flush();
  closeFile(false);
  pending_ = {};
  return std::exchange(filePath_, {});
}

void DownloadBodySink::end() {
  closeFile(false);
  pending_ = {};
  dropDecoding();
}

void DownloadBodySink::closeFile(bool remove) {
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
