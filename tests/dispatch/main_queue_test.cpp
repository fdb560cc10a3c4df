#include <ostrel/dispatch/main_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <ostrel/dispatch/serial_queue.h>
#include "countdown.h"

namespace ostrel::dispatch {
namespace {

using dispatch_test::Countdown;
using dispatch_test::eventually;

TEST(MainQueue, RunsEachProducersItemsInOrderOnThePlatformThread) {
  constexpr int kProducers = 3;
  constexpr int kItemsPerProducer = 2000;  // more than the pending limit, so producers also wait
  std::vector<int> lastSeen(kProducers, -1);
  bool outOfOrder = false;
  bool offPlatformThread = false;
  Countdown allRan(kProducers * kItemsPerProducer);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int seq = 0; seq < kItemsPerProducer; ++seq) {
        mainQueue().async([&, p, seq] {
          offPlatformThread = offPlatformThread || !isPlatformThread();
          outOfOrder = outOfOrder || lastSeen[p] + 1 != seq;
          lastSeen[p] = seq;
          allRan.countDown();
        });
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  ASSERT_TRUE(allRan.waitFor());
  EXPECT_FALSE(outOfOrder);
  EXPECT_FALSE(offPlatformThread);
  EXPECT_FALSE(isPlatformThread());
}

// The platform thread posting far past the limit to itself would deadlock if it ever waited.
TEST(MainQueue, PostingFromThePlatformThreadNeverWaits) {
  constexpr std::size_t kItems = 3 * MainQueue::kPendingLimit;
  Countdown allRan(kItems);
  mainQueue().async([&] {
    for (std::size_t i = 0; i < kItems; ++i) {
      mainQueue().async([&] { allRan.countDown(); });
    }
  });
  EXPECT_TRUE(allRan.waitFor());
}

// With the platform thread held, a producer fills the queue to the limit; its next post waits
// until the platform thread takes items off again.
TEST(MainQueue, ProducerWaitsWhileTooMuchIsPending) {
  Countdown gate(1);
  Countdown holding(1);
  Countdown allRan(MainQueue::kPendingLimit + 2);
  mainQueue().async([&] {
    holding.countDown();
    gate.waitFor();
    allRan.countDown();
  });
  ASSERT_TRUE(holding.waitFor());

  std::atomic<std::size_t> posted{0};
  std::thread producer([&] {
    for (std::size_t i = 0; i <= MainQueue::kPendingLimit; ++i) {
      mainQueue().async([&] { allRan.countDown(); });
      ++posted;
    }
  });
  EXPECT_TRUE(eventually([] { return mainQueue().waitingProducers() == 1; }));
  EXPECT_EQ(posted, MainQueue::kPendingLimit);

  gate.countDown();
  producer.join();
  EXPECT_TRUE(allRan.waitFor());
  EXPECT_EQ(mainQueue().waitingProducers(), 0u);
}

// Many producers wait at once while the platform thread is held; each item taken wakes one of
// them, so none may be left waiting once the platform thread runs again.
TEST(MainQueue, EveryWaitingProducerIsWokenInTurn) {
  constexpr int kProducers = 8;
  constexpr std::size_t kItemsEach = MainQueue::kPendingLimit;
  Countdown gate(1);
  Countdown holding(1);
  Countdown allRan(kProducers * kItemsEach + 1);
  mainQueue().async([&] {
    holding.countDown();
    gate.waitFor();
    allRan.countDown();
  });
  ASSERT_TRUE(holding.waitFor());

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (std::size_t i = 0; i < kItemsEach; ++i)
        mainQueue().async([&] { allRan.countDown(); });
    });
  }
  // The queue holds one producer's items at most, so at least all the others wait.
  EXPECT_TRUE(eventually(
      [] { return mainQueue().waitingProducers() >= static_cast<std::size_t>(kProducers - 1); }));
  gate.countDown();
  for (std::thread& producer : producers)
    producer.join();
  EXPECT_TRUE(allRan.waitFor());
  EXPECT_EQ(mainQueue().waitingProducers(), 0u);
}

// With the queue full, an item a serial queue runs on its poster's thread posts past the limit
// without waiting: that thread (an I/O loop) must never stall on the platform thread. A plain
// producer beside it still waits.
TEST(MainQueue, AnItemRunOnItsPosterNeverWaitsForRoom) {
  Countdown gate(1);
  Countdown holding(1);
  Countdown allRan(MainQueue::kPendingLimit + 3);
  mainQueue().async([&] {
    holding.countDown();
    gate.waitFor();
    allRan.countDown();
  });
  ASSERT_TRUE(holding.waitFor());
  for (std::size_t i = 0; i < MainQueue::kPendingLimit; ++i)
    mainQueue().async([&] { allRan.countDown(); });

  Countdown postedPastTheLimit(1);
  std::thread loop([&] {
    auto queue = SerialQueue::make("loop", {.runsOnIdlePoster = true});
    queue->asyncOrRunHere([&] {
      mainQueue().async([&] { allRan.countDown(); });
      postedPastTheLimit.countDown();
    });
  });
  EXPECT_TRUE(postedPastTheLimit.waitFor());
  std::thread producer([&] { mainQueue().async([&] { allRan.countDown(); }); });
  EXPECT_TRUE(eventually([] { return mainQueue().waitingProducers() == 1; }));

  gate.countDown();
  loop.join();
  producer.join();
  EXPECT_TRUE(allRan.waitFor());
}

}  // namespace
}  // namespace ostrel::dispatch