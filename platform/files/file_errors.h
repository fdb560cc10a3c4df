#pragma once

#include <string>

#include <ostrel/foundation/error.h>

namespace ostrel::files {

// The Cocoa code for a failed file operation's errno value: 4 no such file, 513 no permission
// (also a read-only file system), 516 exists, 640 out of space or quota, 512 otherwise.
long cocoaCodeForErrno(int errnoValue);

// The error of a failed removal of `path`, with the platform's English message.
foundation::Error removeError(int errnoValue, const std::string& path);

// The error of a failed move (or replacement) of `from` to `to`.
foundation::Error moveError(int errnoValue, const std::string& from, const std::string& to);

// The error of a failed read of `path`.
foundation::Error readError(int errnoValue, const std::string& path);

// The error of a failed write (save) of `path`.
foundation::Error saveError(int errnoValue, const std::string& path);

}  // namespace ostrel::files