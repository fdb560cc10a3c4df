#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace ostrel::dispatch_test {

// Long enough for a loaded sanitizer run, short enough that a hang fails the test.
inline constexpr std::chrono::seconds kDeadline{20};

// A latch that can be waited on with a deadline. Also serves as a gate (a count of one) that
// blocked work items wait on until the test opens it.
class Countdown {
 public:
  explicit Countdown(std::size_t count) : count_(count) {}

  void countDown() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) {
      reachedZero_.notify_all();
    }
  }

  // True when the count reached zero before the deadline.
  bool waitFor(std::chrono::nanoseconds timeout = kDeadline) {
    std::unique_lock lock(mutex_);
    return reachedZero_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reachedZero_;
  std::size_t count_;
};

// Polls a condition that has no notification of its own (a count of waiting threads) up to the
// deadline; true when it came true.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace ostrel::dispatch_test