/*
 * Keeps the bar and the diagnostic lines from mixing by doing each group of writes under one
 * mutex.
 */
#include "terminal/progress_console.h"

#include "output/fd_writer.h"

namespace ostrel {

ProgressConsole::ProgressConsole(int barFd, int linesFd)
    : linesFd_(linesFd),
      bar_(barFd, true),
      capture_([this](const std::string& text) { line(text); }) {}

ProgressConsole::~ProgressConsole() {
  capture_.stop();
}

void ProgressConsole::update(double loaded, double total) {
  std::lock_guard lock(mutex_);
  bar_.update(loaded, total);
}

void ProgressConsole::finish() {
  // Must come before the lock: stopping joins the reader, which may itself be waiting for the
  // mutex in `line`.
  capture_.stop();
  std::lock_guard lock(mutex_);
  bar_.finish();
}

void ProgressConsole::line(const std::string& text) {
  std::lock_guard lock(mutex_);
  bar_.clear();
  FdWriter(linesFd_).write(text + "\n");
  bar_.redraw();
}

}  // namespace ostrel
