#include "wake_signal.h"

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
  std::thread notifier([&] {
    for (int step = 1; step <= kSteps; ++step) {
      {
        std::lock_guard lock(mutex);
        given = step;
      }
      wake.notify();
      const auto seen = [&] {
        std::lock_guard lock(mutex);
        return taken == step;
      };
      if (back.waitUntil(seen, Clock::now() + std::chrono::seconds(10), false) !=
          WakeSignal::Result::ready)
        return;
    }
  });
  int reached = 0;
  for (int step = 1; step <= kSteps; ++step) {
    const auto arrived = [&] {
      std::lock_guard lock(mutex);
      return given == step;
    };
    if (wake.waitUntil(arrived, Clock::now() + std::chrono::seconds(10), false) !=
        WakeSignal::Result::ready)
      break;
    {
      std::lock_guard lock(mutex);
      taken = step;
    }
    back.notify();
    reached = step;
  }
  notifier.join();
  EXPECT_EQ(reached, kSteps);
}

}  // namespace
}  // namespace ostrel
