// The body an event poster may leave waiting on the platform thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/dispatch/serial_queue.h>
#include <ostrel/plugin/OutboundEvents.h>
#include "plugin_harness.h"

namespace ostrel::plugin_test {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

// Holds the platform thread in an item from construction until `release` (or destruction). The
// item holds the gate's future itself, so a test may end before it has run.
class PlatformThreadHold {
 public:
  PlatformThreadHold() {
    auto holding = std::make_shared<std::promise<void>>();
    auto held = holding->get_future();
    dispatch::mainQueue().async([holding, opened = gate_.get_future().share()] {
      holding->set_value();
      opened.wait();
    });
    held.wait();
  }
  ~PlatformThreadHold() { release(); }
  PlatformThreadHold(const PlatformThreadHold&) = delete;
  PlatformThreadHold& operator=(const PlatformThreadHold&) = delete;

  void release() {
    if (!released_.exchange(true))
      gate_.set_value();
  }

 private:
  std::promise<void> gate_;
  std::atomic<bool> released_{false};
};

// With the platform thread held, a poster of 1 MiB chunks posts 16 of them and then waits for the
// platform thread to deliver some: 16 MiB of body wait there at most, whatever the size of the
// events. Once the platform thread runs, every event goes and nobody is left waiting.
TEST(OutboundEvents, APosterWaitsWhileTooMuchBodyIsPending) {
  static_assert(plugin::kPendingBodyLimit == 16 * kChunk);
  PlatformThreadHold hold;

  constexpr std::size_t kEvents = 20;
  std::atomic<std::size_t> posted{0};
  std::thread poster([&] {
    for (std::size_t i = 0; i < kEvents; ++i) {
      plugin::postEvent("onData", plugin::dataArguments("k", -1, std::vector<uint8_t>(kChunk, 1)));
      ++posted;
    }
  });
  EXPECT_TRUE(eventually([] { return plugin::postersWaitingForBody() == 1; }));
  EXPECT_EQ(posted, 16u);

  hold.release();
  poster.join();
  EXPECT_EQ(posted, kEvents);
  std::promise<void> drained;
  dispatch::mainQueue().async([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(plugin::postersWaitingForBody(), 0u);
}

// Events without body, and any posted from the platform thread itself, never wait.
TEST(OutboundEvents, EventsWithoutBodyAndThePlatformThreadNeverWait) {
  std::promise<void> done;
  dispatch::mainQueue().async([&] {
    for (std::size_t i = 0; i < 20; ++i)
      plugin::postEvent("onData", plugin::dataArguments("k", -1, std::vector<uint8_t>(kChunk, 1)));
    done.set_value();
  });
  done.get_future().wait();

  PlatformThreadHold hold;
  for (std::size_t i = 0; i < 20; ++i)
    plugin::postEvent("onComplete", plugin::completeArguments("k"));
  EXPECT_EQ(plugin::postersWaitingForBody(), 0u);
}

// A task's last callbacks that an I/O loop runs itself (SerialQueue::asyncOrRunHere) post their
// body past the limit without waiting: that loop thread must never stall on the platform thread.
TEST(OutboundEvents, ALoopRunningATasksLastCallbacksNeverWaits) {
  PlatformThreadHold hold;
  for (std::size_t i = 0; i < 16; ++i)
    plugin::postEvent("onData", plugin::dataArguments("k", -1, std::vector<uint8_t>(kChunk, 1)));

  std::promise<void> postedPastTheLimit;
  std::thread loop([&] {
    auto queue = dispatch::SerialQueue::make("loop", {.runsOnIdlePoster = true});
    queue->asyncOrRunHere([&] {
      plugin::postEvent("onData", plugin::dataArguments("k", -1, std::vector<uint8_t>(kChunk, 1)));
      postedPastTheLimit.set_value();
    });
  });
  EXPECT_EQ(postedPastTheLimit.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_EQ(plugin::postersWaitingForBody(), 0u);
  hold.release();
  loop.join();
}

}  // namespace
}  // namespace ostrel::plugin_test
