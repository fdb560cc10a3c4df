#pragma once

#include <functional>
#include <string>
#include <thread>

namespace ostrel {

// Takes the plugin's diagnostic lines while it lives, instead of letting them reach standard
// output, and hands each to a handler: the demo counts and keeps them, a download with a
// progress bar writes them around the bar. Lines go through a pipe that a reader thread of its
// own drains.
//
// Threads: construct and destroy on one thread; the handler runs on the reader thread, one line
// at a time, in order, and never after `stop` has returned.
class DiagnosticsCapture {
 public:
  using LineHandler = std::function<void(const std::string& line)>;

  explicit DiagnosticsCapture(LineHandler onLine);
  ~DiagnosticsCapture();
  DiagnosticsCapture(const DiagnosticsCapture&) = delete;
  DiagnosticsCapture& operator=(const DiagnosticsCapture&) = delete;

  // Points the plugin's lines elsewhere (-1: discards them) and waits until all are read.
  void stop();

  // A "下载进度：" line, one of the plugin's progress reports.
  static bool isProgressLine(const std::string& line);

 private:
  void read();

  LineHandler onLine_;
  int readFd_ = -1;
  int writeFd_ = -1;
  std::thread reader_;
};

}  // namespace ostrel
