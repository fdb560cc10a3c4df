#include <ostrel/net/resumption/download_resumption.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include <ostrel/files/descriptor.h>
#include <ostrel/files/own_file.h>

namespace ostrel::net::detail {
namespace {

std::optional<int64_t> leadingNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data())
    return std::nullopt;
  return value;
}

struct ContentRange {
  int64_t start = 0;
  int64_t total = -1;
};

// "bytes S-E/T" or "bytes S-E/*".
std::optional<ContentRange> contentRange(const HeaderFields& fields) {
  const auto value = headerFieldValue(fields, "Content-Range");
  constexpr std::string_view kUnit = "bytes ";
  if (!value || !std::string_view(*value).starts_with(kUnit))
    return std::nullopt;
  const std::string_view range = std::string_view(*value).substr(kUnit.size());
  const auto start = leadingNumber(range);
  const auto slash = range.find('/');
  if (!start || slash == std::string_view::npos)
    return std::nullopt;
  return ContentRange{*start, leadingNumber(range.substr(slash + 1)).value_or(-1)};
}

std::optional<std::string> strongTag(const HeaderFields& fields) {
  const auto tag = headerFieldValue(fields, "ETag");
  return tag && !tag->starts_with("W/") ? tag : std::nullopt;
}

// A strong entity tag, else the modification date; "" when the head names neither. A weak tag
// names a version only roughly, so bytes cannot be joined on it.
std::string validatorOf(const HeaderFields& fields) {
  return strongTag(fields).value_or(headerFieldValue(fields, "Last-Modified").value_or(""));
}

bool isContentEncoded(const HeaderFields& fields) {
  const auto encoding = headerFieldValue(fields, "Content-Encoding");
  return encoding && !encoding->empty() && *encoding != "identity";
}

bool takesRanges(const HeaderFields& fields) {
  const auto ranges = headerFieldValue(fields, "Accept-Ranges");
  return ranges && *ranges == "bytes";
}

// A connection that broke or stalled, or a new one that could not be made or timed out: what a
// link that goes down for a while does to a download.
bool isBreak(long code) {
  return code == URLError::networkConnectionLost || code == URLError::timedOut ||
         code == URLError::cannotConnectToHost || code == URLError::cannotFindHost ||
         code == URLError::secureConnectionFailed;
}

}  // namespace

DownloadResumption::DownloadResumption(bool resumesItself) : resumesItself_(resumesItself) {}

DownloadResumption::DownloadResumption(const ResumeData& data, bool resumesItself)
    : resumesItself_(resumesItself),
      partialFile_(data.partialFilePath),
      offset_(data.offset),
      validator_(data.validator),
      expectedTotal_(data.expectedTotal) {}

HeaderFields DownloadResumption::requestFields() const {
  if (!resumes())
    return {};
  return {{"Range", "bytes=" + std::to_string(offset_) + "-"}, {"If-Range", validator_}};
}

std::optional<Clock::time_point> DownloadResumption::holdDeadline(
    std::optional<Clock::time_point> first) {
  if (!deadlineHeld_) {
    deadlineHeld_ = true;
    resourceDeadline_ = first;
  }
  return resourceDeadline_;
}

int DownloadResumption::reopenPartialFile() {
  if (partialFile_.empty())
    return -1;
  const auto opening = files::openOwnFile(partialFile_, O_WRONLY);
  if (!opening.refusal.empty()) {
    // Not the download's to cut or delete: what is there stays, and the download starts afresh.
    partialFile_.clear();
    offset_ = 0;
    return -1;
  }
  const int file = opening.fd;
  struct stat info {};
  // A file shorter than the offset lacks bytes the rest would be joined to. One that ends there
  // already is not cut: ext4 takes a file cut to nothing and written again for a replaced file,
  // and flushes all of it when it is closed.
  const auto cut = [&] { return info.st_size == offset_ || ftruncate(file, offset_) == 0; };
  if (file >= 0 && fstat(file, &info) == 0 && info.st_size >= offset_ && cut() &&
      lseek(file, offset_, SEEK_SET) == offset_)
    return file;
  if (file >= 0)
    close(file);
  discardPartialFile();
  return -1;
}

void DownloadResumption::discardPartialFile() {
  if (!partialFile_.empty())
    unlink(partialFile_.c_str());
  partialFile_.clear();
  offset_ = 0;
}

bool DownloadResumption::resumesByItself(const URLRequest& request) {
  const std::string& method = request.httpMethod();
  return (method == "GET" || method == "HEAD") && !request.valueForHTTPHeaderField("Range") &&
         !request.valueForHTTPHeaderField("If-Range");
}

// Whether a 206 is the rest of the body whose start the file holds.
bool DownloadResumption::isTheRest(const HeaderFields& fields) const {
  const auto range = contentRange(fields);
  if (isContentEncoded(fields) || !range || range->start != offset_)
    return false;
  if (expectedTotal_ >= 0 && range->total != expectedTotal_)
    return false;
  const bool sameTag = strongTag(fields) == validator_;
  const bool sameDate =
      !validator_.starts_with('"') && headerFieldValue(fields, "Last-Modified") == validator_;
  return sameTag || sameDate;
}

DownloadResumption::HeadOutcome DownloadResumption::onResponse(int status,
                                                               const HeaderFields& fields) {
  const bool askedForRest = resumes();
  HeadOutcome outcome;
  if (askedForRest && status != 200 && (status != 206 || !isTheRest(fields))) {
    refusal_ = status == 206 ? Refusal::otherPart : Refusal::status;
    // A part of another version: the server no longer serves the one the file holds the start
    // of, so those bytes are good for nothing. Any other answer changes nothing the download
    // knows of the resource.
    if (refusal_ == Refusal::otherPart)
      validator_.clear();
    outcome.refused = true;
    return outcome;
  }
  // The file holds decoded bytes, while ranges count the encoded ones: they cannot be joined.
  const bool encoded = isContentEncoded(fields);
  const bool continues = askedForRest && status == 206;
  validator_ = encoded ? "" : validatorOf(fields);
  strongValidator_ = !encoded && strongTag(fields).has_value();
  // A 206 answers a range request, so the server takes them whether or not it says so.
  acceptsRanges_ = continues || (!encoded && takesRanges(fields));
  if (continues) {
    if (const auto range = contentRange(fields); range->total >= 0)
      expectedTotal_ = range->total;
    outcome.startsOver = false;
  } else {
    offset_ = 0;
    const auto length = leadingNumber(headerFieldValue(fields, "Content-Length").value_or(""));
    expectedTotal_ = encoded ? -1 : length.value_or(-1);
  }
  if (askedForRest || std::exchange(restarted_, false))
    outcome.resumedAt = offset_;
  return outcome;
}

std::optional<Clock::time_point> DownloadResumption::retryAt(const Error& error, int64_t written,
                                                             const std::string& path,
                                                             Clock::time_point now) {
  const Refusal refusal = std::exchange(refusal_, Refusal::none);
  const bool startsOver = refusal == Refusal::otherPart;
  const bool resumable = strongValidator_ && acceptsRanges_;
  const bool tryAgain =
      startsOver || (resumable && (refusal == Refusal::status || isBreak(error.code())));
  if (!resumesItself_ || !tryAgain)
    return std::nullopt;
  if (written > offset_)
    retries_ = 0;  // this attempt brought bytes: a new break
  if (retries_ >= kMaxRetries)
    return std::nullopt;
  const auto at = now + kFirstBackoff * (1 << retries_);
  if (resourceDeadline_ && at >= *resourceDeadline_)
    return std::nullopt;
  ++retries_;
  if (startsOver) {
    // The next attempt asks for the whole body.
    restarted_ = true;
    written = 0;
  }
  keepPartialFile(path, written);
  return at;
}

void DownloadResumption::keepPartialFile(const std::string& path, int64_t written) {
  partialFile_ = path;
  offset_ = written;
}

std::optional<ResumeData> DownloadResumption::resumeData(const std::string& url) const {
  if (validator_.empty() || partialFile_.empty())
    return std::nullopt;
  return ResumeData{url, offset_, validator_, expectedTotal_, partialFile_};
}

void DownloadResumption::keepRecordIn(std::string url, std::string path) {
  recordURL_ = std::move(url);
  recordPath_ = std::move(path);
}

void DownloadResumption::attemptWrites(int64_t written, bool startsOver) {
  lastCheckpoint_ = Clock::now();
  checkpointed_ = written;
  if (startsOver && !recordPath_.empty())
    ::unlink(recordPath_.c_str());
}

void DownloadResumption::progressed(const std::string& path, int64_t written) {
  if (recordPath_.empty())
    return;
  const auto since = Clock::now() - lastCheckpoint_;
  const double seconds = std::chrono::duration<double>(since).count();
  const bool cheap = static_cast<double>(written - checkpointed_) <= kCheapFlushRate * seconds;
  if (since >= kLongestRecordInterval || (since >= kRecordInterval && cheap))
    checkpoint(path, written);
}

void DownloadResumption::checkpoint(const std::string& path, int64_t written) {
  if (recordPath_.empty() || path.empty())
    return;
  lastCheckpoint_ = Clock::now();
  const files::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // The record may name only bytes that are on disk: without the flush it keeps what it said,
  // and so it does when it cannot be written.
  if (file.get() < 0 || ::fdatasync(file.get()) != 0)
    return;
  if (!ResumeData{recordURL_, written, validator_, expectedTotal_, path}.writeToFile(recordPath_))
    checkpointed_ = written;
}

std::optional<ResumeData> DownloadResumption::giveAwayResumeData(const std::string& url) {
  auto data = resumeData(url);
  if (data) {
    partialFile_.clear();
    offset_ = 0;
  }
  return data;
}

}  // namespace ostrel::net::detail