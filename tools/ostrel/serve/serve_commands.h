#pragma once

#include <optional>
#include <string>

namespace ostrel {

// `ostrel serve`: another program is the Dart side. Its method calls arrive on `in` as JSON
// lines; replies and the plugin's events leave on `out` as JSON lines, in the order the plugin
// makes them. At the end of input the host waits until every request has ended. Returns the exit
// code: 0, or 130 after Ctrl-C (which cancels whatever runs).
//
// With `stateDir` (--state-dir DIR) every accepted download is recorded there (DownloadJournal),
// and a host started again with the same DIR after the last one was killed first writes one line
// per download it goes on with, {"method":"onRestored","arguments":{"key":…,"url":…,
// "savePath":…}}, then continues each under its key. Returns 1, saying why on standard error,
// when DIR is held by another running host or cannot be used.
int serveJsonLines(int in, int out, const std::optional<std::string>& stateDir = std::nullopt);

// `ostrel serve --binary`: the same over the engine's own bytes, in frames (see frame_codec.h).
// Returns 0, 1 when the input breaks off inside a frame or holds a malformed one, or 130.
int serveBinaryFrames(int in, int out);

}  // namespace ostrel
