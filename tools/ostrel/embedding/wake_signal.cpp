/*
 * Wakes a waiting thread through an eventfd that poll() watches together with the Ctrl-C
 * descriptor. Several notifications add up in the eventfd's counter and end in one wake-up, which
 * is cleared before waitUntil checks its condition again.
 */
#include "embedding/wake_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "terminal/interrupt_signal.h"

namespace ostrel {

WakeSignal::WakeSignal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
  ::close(fd_);
}

void WakeSignal::notify() {
  if (!waiting_.load())
    return;
  const uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() {
  uint64_t count = 0;
  [[maybe_unused]] auto got = ::read(fd_, &count, sizeof count);  // an eventfd read resets it
}

std::optional<WakeSignal::Result> WakeSignal::waitForWakeUp(
    std::optional<std::chrono::steady_clock::time_point> deadline, bool watchInterrupt) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {InterruptSignal::fd(), POLLIN, 0}};
  const nfds_t count = watchInterrupt && fds[1].fd >= 0 ? 2 : 1;
  int timeout = -1;
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond rounds down to zero and counts as passed.
    if (left.count() <= 0)
      return Result::timedOut;
    timeout = static_cast<int>(left.count());
  }
  // A signal that interrupts poll sends the waiter back to its condition, with the time left
  // computed anew.
  if (::poll(fds, count, timeout) < 0)
    return errno == EINTR ? std::nullopt : std::optional(Result::timedOut);
  if (fds[0].revents & POLLIN)
    clear();
  if (count == 2 && (fds[1].revents & POLLIN)) {
    InterruptSignal::consume();
    return Result::interrupted;
  }
  // Also reached when poll itself times out: the condition gets one last check before the deadline
  // is found passed.
  return std::nullopt;
}

}  // namespace ostrel
