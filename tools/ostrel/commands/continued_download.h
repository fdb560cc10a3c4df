#pragma once

#include <string>

namespace ostrel {

// What `download` leaves beside PATH when it fails or is interrupted, and --continue picking it
// up: PATH.ostrel-partial holds the bytes so far and PATH.ostrel-resume the resume data that
// says which URL, how many bytes and which version of the resource they belong to.
//
// It works through the process's store of partial downloads (turned on here): the download's
// task leaves its partial file there, and a download of the same URL goes on from what is there.
// Messages go to standard error, unless `silent` (-s).
class ContinuedDownload {
 public:
  ContinuedDownload(std::string url, std::string path, bool silent);

  // With --continue: offers what an earlier run left beside PATH to this run's download, and
  // says where it goes on (or why it starts from the beginning).
  void offerWhatWasLeft() const;
  // After the download: on success removes what an earlier run left; otherwise keeps what this
  // one left beside PATH and says how to go on.
  void settle(bool completed) const;

 private:
  std::string resumeDataPath() const { return path_ + ".ostrel-resume"; }
  std::string partialPath() const { return path_ + ".ostrel-partial"; }
  void keepBesidePath() const;
  void say(const std::string& line) const;

  std::string url_;
  std::string path_;
  bool silent_;
};

}  // namespace ostrel
