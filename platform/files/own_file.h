#pragma once

#include <string>

namespace ostrel::files {

// The outcome of opening a file that a program keeps for itself between runs (a partial download,
// its resume record): `fd` is open, or -1 with `error` (the errno of the open, ENOENT when nothing
// is there) or `refusal` (why what is there is not taken).
struct OwnFileOpening {
  int fd = -1;
  int error = 0;
  std::string refusal;
};

// Opens `path` with `flags` without following a symbolic link, and keeps it only when it is a
// regular file owned by the process's user: anyone able to plant a link or a file of their own at
// that name must not be able to make the program cut, write or trust another file. The caller
// closes `fd`. A refusal reads "it is a symbolic link", "it is not a regular file" or "it belongs
// to another user".
//
// Threads: any; no shared state.
OwnFileOpening openOwnFile(const std::string& path, int flags);

}  // namespace ostrel::files
