#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <ostrel/foundation/error.h>

namespace ostrel::files {

// Replaces the file at `path` with `contents` at once: writes a temporary file beside it (mode
// 0600, so only its owner can read what may be private state), flushes it to disk, then renames
// it over `path`. A reader sees the old file or the new one, never a mix. On failure an error
// (the platform's Cocoa form) and `path` unchanged.
std::optional<foundation::Error> writeFileAtomically(const std::string& path,
                                                     std::string_view contents);

// The whole file at `path`, or an error (Code=4 when it does not exist).
std::variant<std::string, foundation::Error> readWholeFile(const std::string& path);
// The same from an open descriptor (read to its end, left open); `path` names it in an error.
std::variant<std::string, foundation::Error> readWholeFile(int fd, const std::string& path);

}  // namespace ostrel::files