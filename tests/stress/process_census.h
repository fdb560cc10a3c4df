#pragma once

#include <cstddef>
#include <string>

namespace ostrel::stress {

// What the process holds right now, read from /proc/self: open file descriptors and threads.
std::size_t openDescriptors();
std::size_t runningThreads();

// The entries of `directory` whose names start with `prefix`.
std::size_t entriesStartingWith(const std::string& directory, const std::string& prefix);

}  // namespace ostrel::stress