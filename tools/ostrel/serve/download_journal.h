#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <ostrel/host/encodable_value.h>

namespace ostrel {

// `ostrel serve --state-dir DIR`: the downloads a host has accepted and not yet ended, kept in
// DIR so that a host started again after the last one was killed goes on with each of them.
//
// DIR holds `lock`, which the running host holds (flock) for as long as it lives, and one file
// per unfinished download, KEY.download (the key in hex), holding the arguments of its "request"
// call as JSON. A record is written, flushed to disk, before the call goes to the plugin, and
// removed once the download's final event ("onComplete" or "onError", a cancel's included) has
// been written to the output (ServeSession::requestEnded); so a finished or cancelled download
// never runs again. Each download's
// bytes are kept beside its save path in SAVEPATH.ostrel-partial, with its resume record
// SAVEPATH.ostrel-resume (see ContinuedDownload), so the next host asks only for the rest.
//
// Threads: any; a mutex guards the records. Ownership: the journal holds DIR's lock until it goes.
class DownloadJournal {
 public:
  struct Download {
    std::string key;
    std::string url;
    std::string savePath;
    host::EncodableMap arguments;  // of the "request" call
  };

  // Takes DIR (made when missing, mode 0700), or says why not: another running host holds it,
  // or it cannot be made or locked. Removes whatever a killed host left half-written in it.
  static std::variant<std::unique_ptr<DownloadJournal>, std::string> open(const std::string& dir);
  ~DownloadJournal();
  DownloadJournal(const DownloadJournal&) = delete;
  DownloadJournal& operator=(const DownloadJournal&) = delete;

  // The downloads the last host left unfinished, in the order of their keys.
  std::vector<Download> unfinished() const;
  // A "request" call's arguments, when they make a download (a string key, method, url and a
  // savePath that is not empty).
  static std::optional<Download> downloadOf(const host::EncodableMap& arguments);
  // Records `download` before its call is sent; false when the record cannot be written.
  bool record(const Download& download);
  // The download under `key` has ended (or was refused): its record goes. Returns what was
  // recorded, if anything.
  std::optional<Download> ended(const std::string& key);

 private:
  DownloadJournal(std::string dir, int lockFd);
  std::string recordPath(const std::string& key) const;

  const std::string dir_;
  const int lockFd_;
  mutable std::mutex mutex_;
  std::map<std::string, Download> recorded_;
};

}  // namespace ostrel
