#pragma once

#include <mutex>
#include <string>

#include "terminal/diagnostics_capture.h"
#include "terminal/progress_bar.h"

namespace ostrel {

// A download's live progress bar and the plugin's diagnostic lines on one terminal: each line
// wipes the bar, is written whole to its own descriptor, and the bar is drawn again after it, so
// the bar stays on the last line instead of scrolling with every update.
//
// Threads: `update` and `finish` from the thread that hands over progress, the lines on the
// capture's reader thread; a mutex orders the writes. The caller keeps both descriptors open;
// a `linesFd` of -1 drops the lines (-q).
class ProgressConsole {
 public:
  ProgressConsole(int barFd, int linesFd);
  ~ProgressConsole();
  ProgressConsole(const ProgressConsole&) = delete;
  ProgressConsole& operator=(const ProgressConsole&) = delete;

  void update(double loaded, double total);
  // Takes the last lines, then draws the bar's last state and ends its line.
  void finish();

 private:
  void line(const std::string& text);

  const int linesFd_;
  std::mutex mutex_;
  ProgressBar bar_;
  DiagnosticsCapture capture_;  // last: its reader stops before the rest goes
};

}  // namespace ostrel
