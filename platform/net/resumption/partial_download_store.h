#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <ostrel/net/resumption/resume_data.h>

namespace ostrel::net {

// Downloads that ended before their last byte, kept so that a later download of the same URL can
// go on from them: the resume data of each, by URL.
//
// It keeps nothing until a process turns it on. Then a download task that fails or is cancelled,
// and whose response named a validator, leaves its partial file here instead of deleting it; and
// a later download task for that URL (a GET that asks for no range of its own) takes the data
// out and goes on from it, as a task made from the resume data would.
//
// Threads: every member may be called from any thread; a mutex guards the entries. Ownership:
// `shared()` lives for the process; configurations hold their store by shared_ptr. The partial
// files of the entries belong to the store until taken out.
class PartialDownloadStore {
 public:
  // The store that default session configurations use, made on first use.
  static const std::shared_ptr<PartialDownloadStore>& shared();

  PartialDownloadStore() = default;
  PartialDownloadStore(const PartialDownloadStore&) = delete;
  PartialDownloadStore& operator=(const PartialDownloadStore&) = delete;

  bool keepsPartialDownloads() const;
  void setKeepsPartialDownloads(bool keeps);

  // What is kept for a URL: its resume data, and where the download that takes it keeps its
  // record ("" for none).
  struct Kept {
    ResumeData data;
    std::string recordPath;
  };

  // Keeps `data` for its URL, replacing what was kept for it (whose partial file is deleted,
  // unless it is the same file). With `recordPath`, the download that takes the data keeps its
  // resume data current in that file (ResumeData::writeToFile) as it goes, each time after the
  // partial file's bytes so far are flushed to disk, so that the record never names a byte that
  // a crash could lose: every second while bytes come at up to 8 MiB/s, every 30 s when faster
  // (DownloadResumption::progressed), and once more when the download ends without its last
  // byte. A partial file given here with offset 0 and no
  // validator is where the download writes from its first byte.
  void keep(ResumeData data, std::string recordPath = {});
  // Takes out what is kept for `url`, if anything.
  std::optional<ResumeData> take(const std::string& url);
  std::optional<Kept> takeWithRecord(const std::string& url);

 private:
  static std::string keyFor(const std::string& url);

  mutable std::mutex mutex_;
  bool keeps_ = false;
  std::map<std::string, Kept> entries_;
};

}  // namespace ostrel::net