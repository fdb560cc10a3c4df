/*
 * Names each download's temporary file after the process that creates it, so that a later process
 * can tell from the name alone whether the owner still runs. The first file a process creates
 * triggers one sweep of the directory, which parses each name back into its owner and checks that
 * owner against /proc.
 */
#include <ostrel/net/transfer/download_file.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

namespace ostrel::net::detail {
namespace {

constexpr std::string_view kPrefix = "ostrel-download-";

std::string temporaryDirectory() {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : directory.string();
}

// Field 22 of /proc/PID/stat, counted after the command name (which may hold blanks and
// parentheses, so the fields start after its last ')'); nothing when the process is gone.
std::optional<std::string> startTimeOf(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(file, stat))
    return std::nullopt;
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos)
    return std::nullopt;
  // For "812 (a) b) S 1 ..." the rest is " S 1 ...": the first read gives field 3, "S", and the
  // twentieth gives field 22.
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string field;
  // The fields after the name are numbered from 3 (state).
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field))
      return std::nullopt;
  }
  return field;
}

// "PID-START" of a file name this process family gives, or nothing for any other name.
std::optional<std::pair<std::string, std::string>> ownerOf(std::string_view name) {
  if (!name.starts_with(kPrefix))
    return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const auto pidEnd = name.find('-');
  // Without a first dash the search stops here, since npos + 1 would wrap to 0 and search from the
  // start again.
  const auto startEnd = pidEnd == std::string_view::npos ? pidEnd : name.find('-', pidEnd + 1);
  if (startEnd == std::string_view::npos)
    return std::nullopt;
  // "ostrel-download-812-90417-a1B2c3" gives "812" and "90417".
  const std::string_view pid = name.substr(0, pidEnd);
  const std::string_view start = name.substr(pidEnd + 1, startEnd - pidEnd - 1);
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(pid) || !digits(start))
    return std::nullopt;
  return std::pair(std::string(pid), std::string(start));
}

void sweepFilesOfGoneProcesses(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (!listing)
    return;
  const int directoryFd = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    const auto owner = ownerOf(entry->d_name);
    // An empty optional differs from any string, so this matches both a process that is gone and a
    // number now used by a process with another start time.
    if (owner && startTimeOf(owner->first) != owner->second)
      unlinkat(directoryFd, entry->d_name, 0);
  }
  closedir(listing);
}

}  // namespace

int createDownloadFile(std::string& path) {
  static const std::string pid = std::to_string(getpid());
  static const std::string start = startTimeOf("self").value_or("0");
  const std::string directory = temporaryDirectory();
  static std::once_flag swept;
  // Threads that arrive during the sweep wait here until it is done.
  std::call_once(swept, [&] { sweepFilesOfGoneProcesses(directory); });
  std::string pattern = directory + "/" + std::string(kPrefix) + pid + "-" + start + "-XXXXXX";
  // Replaces the six X's in `pattern` in place, so it holds the real path afterwards; `path` is
  // left alone on failure.
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0)
    path = std::move(pattern);
  return fd;
}

}  // namespace ostrel::net::detail
