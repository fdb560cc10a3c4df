#include "serve/platform_input.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include <ostrel/dispatch/main_queue.h>
#include "embedding/wake_signal.h"

namespace ostrel {
namespace {

constexpr std::size_t kReadSize = 256 * 1024;

// One reading of an input: the watch's handler, and what it tells the waiting thread.
class PlatformInput {
 public:
  PlatformInput(int fd, const std::function<bool(std::span<const uint8_t>)>& consume)
      : fd_(fd), consume_(consume), buffer_(std::make_unique<uint8_t[]>(kReadSize)) {}

  InputEnd run() {
    dispatch::mainQueue().watchReadable(fd_, [this] { readOnce(); });
    const auto waited =
        stopped_.waitUntil([this] { return end().has_value(); }, std::nullopt, true);
    // Also waits for a read in progress, so that nothing runs on this object once it is gone.
    dispatch::mainQueue().stopWatching(fd_);
    return waited == WakeSignal::Result::interrupted ? InputEnd::interrupted : *end();
  }

 private:
  // On the platform thread, when the input is readable.
  void readOnce() {
    ssize_t got = 0;
    do {
      got = ::read(fd_, buffer_.get(), kReadSize);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EAGAIN)
      return;  // another reader took the bytes; wait for the next ones
    if (got <= 0)
      return stop(InputEnd::end);
    if (!consume_(std::span<const uint8_t>(buffer_.get(), static_cast<std::size_t>(got))))
      stop(InputEnd::refused);
  }

  void stop(InputEnd how) {
    dispatch::mainQueue().stopWatching(fd_);
    {
      std::lock_guard lock(mutex_);
      end_ = how;
    }
    stopped_.notify();
  }

  std::optional<InputEnd> end() {
    std::lock_guard lock(mutex_);
    return end_;
  }

  const int fd_;
  const std::function<bool(std::span<const uint8_t>)>& consume_;
  // Allocated once: a read leaves the rest of it as it was, with nothing to clear.
  std::unique_ptr<uint8_t[]> buffer_;
  WakeSignal stopped_;
  std::mutex mutex_;
  std::optional<InputEnd> end_;
};

}  // namespace

InputEnd readUntilEnd(int fd, const std::function<bool(std::span<const uint8_t>)>& consume) {
  return PlatformInput(fd, consume).run();
}

}  // namespace ostrel
