#pragma once

#include <optional>
#include <string>

#include <ostrel/net/resumption/resume_data.h>

namespace ostrel {

// The partial file of `download` beside PATH, and --continue picking it up: PATH.ostrel-partial
// holds the bytes so far from the first one on, and PATH.ostrel-resume the resume data that says
// which URL, how many bytes and which version of the resource they belong to. The download keeps
// that record current as it goes (every second, or every 30 s when the download is faster than
// a flush is cheap; each time after the partial file is flushed to disk), so that a run killed at
// any point leaves a record that names only bytes that are really there; a file already at PATH
// stays until the new one replaces it whole.
//
// It works through the process's store of partial downloads (turned on here): the download's
// task takes the partial file and the record from there, and leaves them there when it fails.
// Messages go to standard error, unless `silent` (-s).
class ContinuedDownload {
 public:
  ContinuedDownload(std::string url, std::string path, bool silent);

  // Gives this run's download its partial file beside PATH. With `continues` (--continue) it is
  // what an earlier run left, when the record and the file can be trusted, and it says where the
  // download goes on; otherwise (and on one line why, with --continue) a fresh, empty one.
  void prepare(bool continues) const;
  // After the download: on success removes the record and what is left of the partial file;
  // otherwise keeps what this one left beside PATH and says how to go on.
  void settle(bool completed) const;

 private:
  std::string resumeDataPath() const { return path_ + ".ostrel-resume"; }
  std::string partialPath() const { return path_ + ".ostrel-partial"; }
  std::optional<net::ResumeData> whatWasLeft() const;
  std::optional<net::ResumeData> freshPartial() const;
  void removeRecord() const;
  void keepBesidePath() const;
  void say(const std::string& line) const;

  std::string url_;
  std::string path_;
  bool silent_;
};

}  // namespace ostrel
