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
// belong to, whether the server takes byte ranges, and how many tries in a row have brought no
// bytes since its connection last broke.
//
// It also keeps the download's resume record on disk current when it has one, so that a process
// killed at any point leaves resume data naming only bytes that are on disk.
//
// Threads: used by one transfer at a time, on its loop thread; a retry is handed to the next
// transfer through a loop post, which orders the accesses. Ownership: the task holds it; each of
// its transfers shares it.
class DownloadResumption {
 public:
  // How many tries a download makes in a row after its connection broke, each a new connection,
  // before it ends with the error; a try that brings bytes gives the next break as many again.
  // The pause before the first try of a break, doubled for each later one: enough for three
  // tries to outlast a link that is down for five seconds.
  static constexpr int kMaxRetries = 3;
  static constexpr Clock::duration kFirstBackoff = std::chrono::seconds(1);

  // A download from the start. `resumesItself`: whether a broken connection is followed by a new
  // request for the rest, never past the resource deadline. Only a request that may be sent
  // again as it is may do so: a GET (or HEAD) that asks for no range of its own
  // (resumesByItself).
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
  // nothing, and the file is deleted. A symbolic link, or anything but a regular file of the
  // process's user, is refused and left as it is (files::openOwnFile).
  int reopenPartialFile();
  // Deletes the partial file of a download that ends without going on.
  void discardPartialFile();

  // Whether a download of `request` may go on by itself after a break: a new request for the
  // rest repeats this one with a range of its own, so it must be safe to send again (GET or
  // HEAD) and must not ask for a range already, which the offset would not count from.
  static bool resumesByItself(const URLRequest& request);

  struct HeadOutcome {
    // The body comes whole: the file starts over.
    bool startsOver = true;
    // For an attempt that asked for the rest, or one that starts over after an earlier one:
    // where the file goes on (0 when it starts over).
    std::optional<int64_t> resumedAt;
    // An answer to a request for the rest that is neither the rest nor the whole body: its body
    // belongs nowhere in the file, so the attempt ends without taking any of it (retryAt decides
    // how the download goes on).
    bool refused = false;
  };
  // The final response head of an attempt. For an attempt that asked for the rest, a 206
  // continues the file only when it names the validator asked for (a strong entity tag, or the
  // same date for a download that went on from a date) and its range starts at the offset with
  // the complete length known before (or any length when none was); a 200 is the whole body and
  // starts the file over; anything else is refused, and a refused part leaves no validator, so
  // that the file's bytes, of a version the server no longer serves, make no resume data. Learns
  // the validator, whether ranges are taken, and the expected total of the whole body (-1 when
  // unknown). A content-encoded body is never joined: the file holds decoded bytes, ranges count
  // encoded ones.
  HeadOutcome onResponse(int status, const HeaderFields& fields);
  int64_t expectedTotal() const { return expectedTotal_; }

  // After an attempt failed with `error` with `written` bytes in the partial file `path`: when to
  // try again, or nothing when the download ends with the error. A download that resumes by
  // itself, whose last head named a strong entity tag and took ranges, tries again after a
  // broken or stalled connection, and after a try that failed to connect or timed out before
  // its head: at most kMaxRetries tries in a row without a byte, the pause doubling each time,
  // none starting past the resource deadline. A refused status counts as such a try; after a
  // refused part it starts over from the first byte with a plain request, as one of those tries.
  std::optional<Clock::time_point> retryAt(const Error& error, int64_t written,
                                           const std::string& path, Clock::time_point now);
  // The download holds `written` bytes in the partial file `path` as it ends.
  void keepPartialFile(const std::string& path, int64_t written);
  // Resume data for `url` with the partial file; nothing when there is none or the response
  // named no validator, so the bytes could not be matched to a later version.
  std::optional<ResumeData> resumeData(const std::string& url) const;
  // The same, with the partial file given to the caller: the download holds none afterwards.
  std::optional<ResumeData> giveAwayResumeData(const std::string& url);

  // Keeps the resume data of the download of `url` current in the file `path` from now on (see
  // PartialDownloadStore::keep).
  void keepRecordIn(std::string url, std::string path);
  const std::string& recordPath() const { return recordPath_; }
  // An attempt's head has come and its bytes go into the file from `written` on: the record's
  // clock starts again, and when the file starts over, a record naming the bytes it held goes.
  void attemptWrites(int64_t written, bool startsOver);
  // `written` bytes are in the partial file `path`: the record is rewritten when a second has
  // passed since it last was and the flush is cheap (at most kCheapFlushRate of bytes since
  // then), and at least every kLongestRecordInterval. A flush costs what is not on disk yet: a
  // download faster than the disk would otherwise spend its time waiting for it.
  void progressed(const std::string& path, int64_t written);
  // Rewrites the record now, after flushing the partial file `path` (fdatasync): its resume data
  // with `written` bytes. Without a record, or when the file cannot be flushed, nothing changes.
  void checkpoint(const std::string& path, int64_t written);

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
  bool isTheRest(const HeaderFields& fields) const;

  // Why the last attempt's answer was refused: a part that cannot be joined to the file (the
  // download starts over), or a status that is neither the whole body nor a part (it tries again
  // for the rest).
  enum class Refusal { none, otherPart, status };

  static constexpr Clock::duration kRecordInterval = std::chrono::seconds(1);
  static constexpr Clock::duration kLongestRecordInterval = std::chrono::seconds(30);
  static constexpr double kCheapFlushRate = 8 << 20;  // bytes a second

  std::string recordURL_;
  std::string recordPath_;
  Clock::time_point lastCheckpoint_;
  // The length the record named last.
  int64_t checkpointed_ = 0;

  // Tries since the last one that brought bytes.
  int retries_ = 0;
  Refusal refusal_ = Refusal::none;
  // The next head follows an earlier attempt whose bytes the file no longer holds.
  bool restarted_ = false;
};

}  // namespace ostrel::net::detail