#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel {

// A one-line progress display for a download: bytes so far, percent and a bar when the size is
// known, the rate, and the time left. A live bar is redrawn in place with a carriage return, at
// most ten times a second; any bar is drawn once more at the end, so one that is not live (for
// output that is not a terminal) writes only the final line.
//
// Threads: one thread at a time. It writes to the descriptor it was given.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressBar(int fd, bool live, Clock::time_point start = Clock::now())
      : fd_(fd), live_(live), start_(start) {}

  // A progress report: `total` < 0 when the size is unknown.
  void update(double loaded, double total, Clock::time_point now = Clock::now());
  // Draws the last state and ends the line.
  void finish(Clock::time_point now = Clock::now());
  // A live bar that is drawn is wiped off its line, so that another line can be written there;
  // `redraw` draws it again below that line.
  void clear();
  void redraw(Clock::time_point now = Clock::now());

  // The line for a state, without the carriage return (exposed for tests).
  static std::string render(double loaded, double total, std::chrono::duration<double> elapsed);

 private:
  void draw(Clock::time_point now);

  int fd_;
  bool live_;
  Clock::time_point start_;
  Clock::time_point lastDraw_{};
  double loaded_ = 0;
  double total_ = -1;
  bool drawn_ = false;
};

// "512 B", "1.5 KiB", "12.3 MiB", "1.00 GiB".
std::string formatBytes(double bytes);

}  // namespace ostrel
