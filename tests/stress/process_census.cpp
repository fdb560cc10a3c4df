/*
 * Takes its counts by listing directories, relying on /proc/self to show one entry per open
 * descriptor and one per thread.
 */
#include "process_census.h"

#include <filesystem>

namespace ostrel::stress {
namespace {

std::size_t entries(const std::filesystem::path& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
    ++count;
  return count;
}

}  // namespace

std::size_t openDescriptors() {
  // The iterator's own descriptor is among the entries while it reads them.
  return entries("/proc/self/fd") - 1;
}

std::size_t runningThreads() {
  // The calling thread is counted too, so the result is at least 1.
  return entries("/proc/self/task");
}

std::size_t entriesStartingWith(const std::string& directory, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // Only the last path component is compared, and subdirectories are not entered.
    if (entry.path().filename().string().starts_with(prefix))
      ++count;
  }
  return count;
}

}  // namespace ostrel::stress
