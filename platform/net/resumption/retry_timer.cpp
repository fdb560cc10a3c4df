/*
 * A detached thread sleeps until the earliest entry in a time-ordered map is due, then runs it.
 */
#include <ostrel/net/resumption/retry_timer.h>

#include <thread>

#include <ostrel/dispatch/thread_name.h>

namespace ostrel::net::detail {

RetryTimer& RetryTimer::shared() {
  static RetryTimer* const timer = new RetryTimer();  // leaked: lives as long as the loops
  return *timer;
}

RetryTimer::RetryTimer() {
  std::thread thread([this] { run(); });
  dispatch::nameThread(thread, "ostrel-retry");
  thread.detach();
}

void RetryTimer::runAt(Clock::time_point when, std::function<void()> command) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(when, std::move(command));
  }
  // Wakes the thread even if its current wait ends later than `when`.
  changed_.notify_one();
}

void RetryTimer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = due_.begin();
    const auto when = first->first;
    if (Clock::now() < when) {
      changed_.wait_until(lock, when);
      // Looks up the first entry again, as an earlier one may have arrived meanwhile.
      continue;
    }
    auto command = std::move(first->second);
    due_.erase(first);
    // Unlocked, so that a command may itself call `runAt` without deadlock.
    lock.unlock();
    command();
    lock.lock();
  }
}

}  // namespace ostrel::net::detail
