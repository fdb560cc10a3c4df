#pragma once

#include "commands/command_line.h"

namespace ostrel {

// `ostrel get`: one data request; the body (or, with --events, every event as a JSON line) to
// standard output or -o FILE. A failure is one line on standard error (unless -s); returns the
// exit code (exit_status.h).
int runGet(const GetCommand& command);

// `ostrel download`: one download to PATH, with a progress bar on standard error when that is a
// terminal; the plugin's diagnostic lines stay on standard output unless -q or -s.
int runDownload(const DownloadCommand& command);

}  // namespace ostrel
