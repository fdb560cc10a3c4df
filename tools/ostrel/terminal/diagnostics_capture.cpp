/*
 * Redirects the plugin's diagnostics into a pipe and has a thread cut them into lines for the
 * handler. `stop` ends that thread by closing the write end.
 */
#include "terminal/diagnostics_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <ostrel/dispatch/thread_name.h>
#include <ostrel/plugin/Diagnostics.h>

namespace ostrel {
namespace {

constexpr std::string_view kProgressPrefix = "\u4e0b\u8f7d\u8fdb\u5ea6\uff1a";  // "下载进度："

}  // namespace

DiagnosticsCapture::DiagnosticsCapture(LineHandler onLine) : onLine_(std::move(onLine)) {
  int fds[2];
  // Without a pipe both descriptors stay -1, no thread starts, and `stop` returns at once.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return;
  readFd_ = fds[0];
  writeFd_ = fds[1];
  reader_ = std::thread([this] { read(); });
  dispatch::nameThread(reader_, "ostrel-diagnose");
  plugin::Diagnostics::setFileDescriptor(writeFd_);
}

DiagnosticsCapture::~DiagnosticsCapture() {
  stop();
}

void DiagnosticsCapture::stop() {
  if (writeFd_ < 0)
    return;
  // The plugin must let go of the descriptor before it is closed. Closing it then gives the reader
  // end-of-file after the remaining bytes, so the join can return.
  plugin::Diagnostics::setFileDescriptor(-1);
  ::close(writeFd_);
  writeFd_ = -1;
  reader_.join();
  ::close(readFd_);
  readFd_ = -1;
}

void DiagnosticsCapture::read() {
  std::string pending;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(readFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      onLine_(pending.substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  // The last line may have come without a newline.
  if (!pending.empty())
    onLine_(pending);
}

bool DiagnosticsCapture::isProgressLine(const std::string& line) {
  return line.starts_with(kProgressPrefix);
}

}  // namespace ostrel
