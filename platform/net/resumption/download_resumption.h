#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <ostrel/net/error.h>
#include <ostrel/net/resumption/resume_data.h>
#include <ostrel/net/transfer/io_loop.h>
#include <ostrel/net/url_request.h>

namespace ostrel::net::detail {

// Where a download stands between its attempts, and what decides how the next one goes on: the
// partial file and its length, the validator that names the version of the body those bytes
// belong to, whether the server takes byte ranges, and how many times the download has already
// gone on by itself after its connection broke.
//
// Threads: used by one transfer at a time, on its loop thread; a retry is handed to the next
// transfer through a loop post, which orders the accesses. Ownership: the task holds it; each of
// its transfers shares it.
class DownloadResumption {
 public:
  // How many times a download goes on by itself, and the pause before the first try (doubled
  // for each later one).
  static constexpr int kMaxRetries = 3;
  static constexpr Clock::duration kFirstBackoff = std::chrono::milliseconds(100);

  // A download from the start. `resumesItself`: whether a broken connection is followed by a new
  // request for the rest (the configuration's choice), never past the resource deadline.
  explicit DownloadResumption(bool resumesItself);
  // A download that goes on from `data`; its partial file is the download's from now on.
  DownloadResumption(const ResumeData& data, bool resumesItself);

  // The partial file to go on writing, or "" when the download starts from nothing.
  const std::string& partialFile() const { return partialFile_; }
  int64_t offset() const { return offset_; }
  // Whether the next attempt asks for the rest of the body rather than all of it.
  bool resumes() const { return offset_ > 0 && !validator_.empty(); }
  // The fields asking for the rest: Range from the offset, and If-Range with the validator, so
  // that a changed resource comes whole. None when the attempt asks for the whole body.
  HeaderFields requestFields() const;

  // The resource deadline of the first attempt, which holds for every later one: `first` when
  // called for the first time, what was held then afterwards.
  std::optional<Clock::time_point> holdDeadline(std::optional<Clock::time_point> first);

  // The partial file opened for writing at the offset (cut to it), or -1 when there is none, it
  // cannot be opened, or it holds fewer bytes than the offset; the download then starts from
  // nothing, and the file is deleted.
  int reopenPartialFile();
  // Deletes the partial file of a download that ends without going on.
  void discardPartialFile();

  struct HeadOutcome {
    // The body comes whole: the file starts over.
    bool startsOver = true;
    // For an attempt that asked for the rest: where the file goes on (0 when it starts over).
    std::optional<int64_t> resumedAt;
  };
  // The final response head of an attempt: a 206 whose range starts at the offset continues the
  // file; anything else is the whole body and starts it over. Learns the validator, whether
  // ranges are taken, and the expected total of the whole body (-1 when unknown). A
  // content-encoded body is never joined: the file holds decoded bytes, ranges count encoded ones.
  HeadOutcome onResponse(int status, const HeaderFields& fields);
  int64_t expectedTotal() const { return expectedTotal_; }

  // After an attempt failed with `error` with `written` bytes in the partial file `path`: when to
  // try again, or nothing when the download ends with the error. It goes on only after a broken or
  // stalled connection mid-body, when the response named a strong validator and takes ranges,
  // at most kMaxRetries times, and when the try can start before the resource deadline.
  std::optional<Clock::time_point> retryAt(const Error& error, int64_t written,
                                           const std::string& path, Clock::time_point now);
  // The download holds `written` bytes in the partial file `path` as it ends.
  void keepPartialFile(const std::string& path, int64_t written);
  // Resume data for `url` with the partial file; nothing when there is none or the response
  // named no validator, so the bytes could not be matched to a later version.
  std::optional<ResumeData> resumeData(const std::string& url) const;
  // The same, with the partial file given to the caller: the download holds none afterwards.
  std::optional<ResumeData> giveAwayResumeData(const std::string& url);

 private:
  bool resumesItself_;
  bool deadlineHeld_ = false;
  std::optional<Clock::time_point> resourceDeadline_;
  std::string partialFile_;
  int64_t offset_ = 0;
  std::string validator_;
  // Whether the validator is a strong entity tag, which names the exact bytes: a modification
  // date may not change with every edit, so a download goes on by itself only on a tag.
  bool strongValidator_ = false;
  bool acceptsRanges_ = false;
  int64_t expectedTotal_ = -1;
  int retries_ = 0;
  // Whether the attempt under way has had its response head.
  bool headThisAttempt_ = false;
};

}  // namespace ostrel::net::detail