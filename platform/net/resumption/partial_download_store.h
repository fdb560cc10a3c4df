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

  // Keeps `data` for its URL, replacing what was kept for it (whose partial file is deleted,
  // unless it is the same file).
  void keep(ResumeData data);
  // Takes out what is kept for `url`, if anything.
  std::optional<ResumeData> take(const std::string& url);

 private:
  static std::string keyFor(const std::string& url);

  mutable std::mutex mutex_;
  bool keeps_ = false;
  std::map<std::string, ResumeData> entries_;
};

}  // namespace ostrel::net