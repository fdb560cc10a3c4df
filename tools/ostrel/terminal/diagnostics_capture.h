#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {

// Collects the plugin's diagnostic lines while it lives, instead of letting them reach standard
// output: the progress lines are only counted, every other line is kept. Lines go through a pipe
// that a reader thread of its own drains.
//
// Threads: construct and destroy on one thread; the accessors after `stop`.
class DiagnosticsCapture {
 public:
  DiagnosticsCapture();
  ~DiagnosticsCapture();
  DiagnosticsCapture(const DiagnosticsCapture&) = delete;
  DiagnosticsCapture& operator=(const DiagnosticsCapture&) = delete;

  // Points the plugin's lines elsewhere (-1: discards them) and waits until all are read.
  void stop();

  std::size_t progressLines() const { return progressLines_; }
  const std::vector<std::string>& otherLines() const { return otherLines_; }

 private:
  void read();
  void take(const std::string& line);

  int readFd_ = -1;
  int writeFd_ = -1;
  std::thread reader_;
  std::size_t progressLines_ = 0;
  std::vector<std::string> otherLines_;
};

}  // namespace ostrel
