#pragma once

#include <string>

namespace ostrel::files {

// A copy of an item made beside its destination, in a private directory on the destination's
// file system, so that renaming the copy into place is one atomic step and nothing half-written
// is ever visible at the destination. The private directory goes, with whatever is left in it,
// when the object does.
//
// Threads: one thread at a time.
class StagedCopy {
 public:
  StagedCopy() = default;
  ~StagedCopy();
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;

  // Copies `from` (a file, a directory tree or a symbolic link, with its permission bits) into
  // a fresh directory beside `to`, syncing every file and directory it writes. Returns 0 or the
  // errno value of the first failure.
  int make(const std::string& from, const std::string& to);

  // The copy, ready to be renamed to the destination.
  const std::string& item() const { return item_; }

 private:
  std::string directory_;
  std::string item_;
};

// Flushes a file or directory to its disk; returns 0 or an errno value.
int syncPath(const std::string& path);

}  // namespace ostrel::files