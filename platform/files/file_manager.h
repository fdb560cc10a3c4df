#pragma once

#include <functional>
#include <optional>
#include <string>

#include <ostrel/foundation/error.h>

namespace ostrel::files {

// Renames `from` to `to`, replacing an item at `to` only when `replace` is set; returns 0 or the
// errno value of the failure. The file manager's one way of putting an item in place.
using RenameFunction =
    std::function<int(const std::string& from, const std::string& to, bool replace)>;

// rename(2), or renameat2 with RENAME_NOREPLACE when `replace` is not set, so that an item
// appearing at `to` meanwhile is never overwritten by a move.
int systemRename(const std::string& from, const std::string& to, bool replace);

// File operations with errors in the platform's Cocoa form (NSCocoaErrorDomain: 4 no such file,
// 513 no permission, 516 exists, 640 out of space, 512 otherwise), each with the POSIX error
// underneath and the path in its user info.
//
// Threads: holds nothing that changes; any member from any thread.
class FileManager {
 public:
  // `rename` is a seam for tests (to act out another file system or a failing disk); the default
  // manager uses systemRename.
  explicit FileManager(RenameFunction rename = systemRename);

  static FileManager& defaultManager();

  // Removes a file, or a directory with everything in it.
  std::optional<foundation::Error> removeItem(const std::string& path);

  // Moves `from` to `to`, which must not exist (516 otherwise). Across file systems it copies
  // into a private temporary name beside `to`, syncs, renames into place and removes `from`, so
  // no half-written file is ever visible at `to`. When `from` cannot be removed after the copy
  // was put in place, the error is reported and the item is at both paths.
  std::optional<foundation::Error> moveItem(const std::string& from, const std::string& to);

  // Puts `from` at `to` in one step, replacing whatever file is there: on failure `to` is left
  // as it was. Across file systems as moveItem.
  std::optional<foundation::Error> replaceItem(const std::string& from, const std::string& to);

  bool fileExists(const std::string& path) const;

 private:
  int placeItem(const std::string& from, const std::string& to, bool replace) const;

  RenameFunction rename_;
};

}  // namespace ostrel::files