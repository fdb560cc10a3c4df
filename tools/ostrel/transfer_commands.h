#pragma once

#include "command_line.h"

namespace ostrel {

// The exit codes of the commands that run one request.
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// `ostrel get`: one data request; the body (or, with --events, every event as a JSON line) to
// standard output or -o FILE. Returns the exit code.
int runGet(const GetCommand& command);

// `ostrel download`: one download to PATH, with a progress bar on standard error when that is a
// terminal; the plugin's diagnostic lines stay on standard output unless -q.
int runDownload(const DownloadCommand& command);

}  // namespace ostrel
