#include "Diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace ostrel::plugin {

namespace {

// The writer's state; never destroyed, so lines written while the process exits stay safe.
struct Sink {
  std::mutex mutex;
  int fd = STDOUT_FILENO;
};

Sink& sink() {
  static Sink* const instance = new Sink;
  return *instance;
}

// Writes all of `text`, going on after short writes and signals; gives up on any other error,
// since a diagnostic line is never worth failing a transfer for.
void writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

void Diagnostics::writeLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  Sink& target = sink();
  // The lock keeps a line whole even when the descriptor takes it in several short writes.
  std::lock_guard<std::mutex> lock(target.mutex);
  if (target.fd < 0)
    return;
  writeAll(target.fd, text);
}

void Diagnostics::setFileDescriptor(int fd) {
  Sink& target = sink();
  std::lock_guard<std::mutex> lock(target.mutex);
  target.fd = fd;
}

}  // namespace ostrel::plugin
