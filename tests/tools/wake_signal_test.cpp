#include "embedding/wake_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// A waiter and a notifier in lock step: each step the notifier changes the condition under the
// lock and notifies, racing the waiter on its way into the wait. A lost wake-up leaves the
// waiter asleep until its deadline.
TEST(WakeSignal, NoWakeUpIsLostWhileTheWaiterComesAndGoes) {
  constexpr int kSteps = 5000;
  WakeSignal wake;
  WakeSignal back;
  std::mutex mutex;
  int given = 0;
  int taken = 0;
  // Sets `counter` to `step` under the lock, then notifies `signal`.
  const auto give = [&](int& counter, int step, WakeSignal& signal) {
    {
      std::lock_guard lock(mutex);
      counter = step;
    }
    signal.notify();
  };
  // Waits on `signal`, up to a deadline, until `counter` reads `step`.
  const auto await = [&](const int& counter, int step, WakeSignal& signal) {
    const auto reads = [&] {
      std::lock_guard lock(mutex);
      return counter == step;
    };
    return signal.waitUntil(reads, Clock::now() + std::chrono::seconds(10), false) ==
           WakeSignal::Result::ready;
  };
  std::thread notifier([&] {
    for (int step = 1; step <= kSteps; ++step) {
      give(given, step, wake);
      if (!await(taken, step, back))
        return;
    }
  });
  int reached = 0;
  for (int step = 1; step <= kSteps; ++step) {
    if (!await(given, step, wake))
      break;
    give(taken, step, back);
    reached = step;
  }
  notifier.join();
  EXPECT_EQ(reached, kSteps);
}

}  // namespace
}  // namespace ostrel
