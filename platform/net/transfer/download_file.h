#pragma once

#include <string>

namespace ostrel::net::detail {

// A download's private temporary file in TMPDIR (or /tmp), mode 0600, named for the process that
// made it: ostrel-download-PID-START-XXXXXX, START being the process's start time in clock ticks
// after boot, so that a name is never taken for another process's that reuses the number. Before
// its first such file, a process removes every one whose process is gone: a process killed
// before it could remove its own files leaves nothing that is never cleaned.
//
// Threads: any; the sweep runs once per process, on the thread that makes the first file.
// Returns the open descriptor (the caller closes it and removes the file) with its path in
// `path`, or -1 with errno set.
int createDownloadFile(std::string& path);

}  // namespace ostrel::net::detail
