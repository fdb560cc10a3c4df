#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace ostrel {

// A wake-up for one waiting thread (an eventfd), and the wait itself: until a condition holds, a
// deadline passes or, when watched, Ctrl-C comes. The waiter re-checks its condition after each
// wake-up, so a `notify` that comes before the wait is never lost.
//
// `notify` writes the eventfd only while a thread is inside `waitUntil`: a busy serve posts
// several notifications per request while nobody waits, and each write would be a system call.
// No wake-up is lost: the waiter announces itself before it checks its condition, and a notifier
// changes what the condition reads (under the caller's lock) before it looks for a waiter, so
// either the waiter sees the change or the notifier sees the waiter.
//
// Threads: `notify` from any thread; `clear` and `waitUntil` on one thread at a time.
class WakeSignal {
 public:
  enum class Result { ready, timedOut, interrupted };

  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify();
  // Forgets wake-ups given so far.
  void clear();

  // Waits until `ready()` is true. timedOut once `deadline` has passed (or when polling fails);
  // interrupted when `watchInterrupt` and Ctrl-C came first (it is consumed).
  template <class Ready>
  Result waitUntil(Ready ready, std::optional<std::chrono::steady_clock::time_point> deadline,
                   bool watchInterrupt) {
    waiting_.store(true);
    for (;;) {
      if (ready())
        return finishWait(Result::ready);
      if (auto stopped = waitForWakeUp(deadline, watchInterrupt))
        return finishWait(*stopped);
    }
  }

 private:
  // Returns once woken (nullopt), or with why the wait is over.
  std::optional<Result> waitForWakeUp(std::optional<std::chrono::steady_clock::time_point> deadline,
                                      bool watchInterrupt);

  Result finishWait(Result result) {
    waiting_.store(false);
    return result;
  }

  int fd_;
  std::atomic<bool> waiting_{false};
};

}  // namespace ostrel
