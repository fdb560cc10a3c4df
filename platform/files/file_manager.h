#pragma once

#include <optional>
#include <string>

#include "net/error.h"

namespace files {

// File operations with errors in the platform's Cocoa form (NSCocoaErrorDomain: 4 no such file,
// 513 no permission, 516 exists, 640 out of space, 512 otherwise), each with the POSIX error
// underneath and the path in its user info.
//
// Threads: stateless; any thread.
class FileManager {
 public:
  static FileManager& defaultManager();

  // Removes a file, or a directory with everything in it.
  std::optional<net::Error> removeItem(const std::string& path);

  // Moves `from` to `to`, which must not exist (516 otherwise). Across file systems it copies
  // into a temporary name beside `to`, syncs, renames into place and removes `from`, so no
  // half-written file is ever visible at `to`.
  std::optional<net::Error> moveItem(const std::string& from, const std::string& to);

  // Puts `from` at `to` in one step, replacing whatever file is there: on failure `to` is left
  // as it was. Across file systems as moveItem.
  std::optional<net::Error> replaceItem(const std::string& from, const std::string& to);

  bool fileExists(const std::string& path) const;
};

}  // namespace files
