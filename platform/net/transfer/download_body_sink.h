#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/net/transfer/body_sink.h>

namespace ostrel::net::detail {

class DownloadResumption;

// A download's body: written to its private temporary file (or the partial file of an earlier
// attempt) in pieces of up to kMaxChunk, each write reported to the outlet. It takes every byte
// that comes: a file has no window.
//
// Threads: the transfer's loop thread. The sink owns the file's descriptor; a file never
// completed is removed with the sink.
class DownloadBodySink final : public BodySink {
 public:
  explicit DownloadBodySink(Outlet& outlet) : BodySink(outlet) {}
  ~DownloadBodySink() override;

  // A temporary file (createDownloadFile), or the partial file of an earlier attempt that
  // `resumption` reopens, written on at its end; the error when neither can be had.
  std::optional<Error> openFile(DownloadResumption* resumption);
  // The download starts over: the file is emptied. On failure every later write fails.
  void startOver();
  // A failed download's file, with what arrived before the failure written, for the task to go
  // on from or delete; "" when it has none.
  std::string releasePartialFile();
  // The bytes in the file.
  int64_t written() const { return written_; }

  // Writes what was joined; false when the write failed.
  bool flush() override;
  // The end of a download whose body is all written (`flush`): the file is closed and kept for
  // the caller (`filePath`).
  void end();
  // A completed download's file, closed; the caller removes it.
  const std::string& filePath() const { return filePath_; }

 private:
  bool takeDecoded(const uint8_t* bytes, size_t size) override;
  void closeFile(bool remove);

  std::vector<uint8_t> pending_;
  int64_t written_ = 0;
  int file_ = -1;
  std::string filePath_;
};

}  // namespace ostrel::net::detail
