#pragma once

#include <chrono>
#include <optional>

namespace ostrel {

// A wake-up for one waiting thread (an eventfd), and the wait itself: until a condition holds, a
// deadline passes or, when watched, Ctrl-C comes. The waiter re-checks its condition after each
// wake-up, so a `notify` that comes before the wait is never lost.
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
    for (;;) {
      if (ready())
        return Result::ready;
      if (auto stopped = waitForWakeUp(deadline, watchInterrupt))
        return *stopped;
    }
  }

 private:
  // Returns once woken (nullopt), or with why the wait is over.
  std::optional<Result> waitForWakeUp(std::optional<std::chrono::steady_clock::time_point> deadline,
                                      bool watchInterrupt);

  int fd_;
};

}  // namespace ostrel
