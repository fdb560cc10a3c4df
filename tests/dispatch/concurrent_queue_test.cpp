/*
 * Checks the ordering rules of a concurrent queue from real threads: plain items may overlap,
 * while a barrier runs alone and splits earlier items from later ones. One test makes plain items
 * wait for each other, one replays fixed submission patterns and compares logical timestamps, and
 * one mixes both kinds under load. Results kept in plain variables are read only after the threads
 * that write them have been joined.
 */
#include <ostrel/dispatch/concurrent_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "countdown.h"

namespace ostrel::dispatch {
namespace {

using dispatch_test::Countdown;
using dispatch_test::eventually;

TEST(ConcurrentQueue, PlainItemsOverlap) {
  constexpr int kReaders = 4;
  ConcurrentQueue queue("readers");
  Countdown allInside(kReaders);
  std::atomic<int> sawOthers{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      queue.sync([&] {
        allInside.countDown();
        // Each reader stays inside its item until all four are inside. On a queue that ran them
        // one by one, the first three would time out and only the last would see zero, giving 1
        // instead of 4.
        if (allInside.waitFor()) {
          ++sawOthers;
        }
      });
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(sawOthers, kReaders);
}

// One submission pattern: 'r' a plain item, 'b' a barrier. The first item holds the queue until
// every other item has been submitted, in order, each from its own thread.
struct Pattern {
  std::string kinds;
};

class ConcurrentQueueOrder : public testing::TestWithParam<Pattern> {};

// A barrier starts only after every earlier item ended, and every later item starts only after
// the barrier ended; later plain items are held back even while earlier plain items still run.
TEST_P(ConcurrentQueueOrder, BarrierWaitsForEarlierItemsAndHoldsBackLaterOnes) {
  const std::string& kinds = GetParam().kinds;
  const std::size_t count = kinds.size();
  ConcurrentQueue queue("order");
  Countdown gate(1);
  // Each start and end takes its own tick, so order can be compared without real time. A correct
  // "rbr" gives 0 and 1, then 2 and 3 for the barrier, then 4 and 5.
  std::atomic<int> clock{0};
  std::vector<int> started(count, -1);
  std::vector<int> ended(count, -1);
  std::vector<std::atomic<bool>> hasStarted(count);

  auto submit = [&](std::size_t i) {
    auto item = [&, i] {
      started[i] = clock++;
      hasStarted[i] = true;
      if (i == 0) {
        gate.waitFor();
      }
      ended[i] = clock++;
    };
    if (kinds[i] == 'b') {
      queue.barrierSync(item);
    } else {
      queue.sync(item);
    }
  };

  std::vector<std::thread> submitters;
  submitters.emplace_back(submit, 0);
  ASSERT_TRUE(eventually([&] { return hasStarted[0].load(); }));
  for (std::size_t i = 1; i < count; ++i) {
    // Read before the thread exists, so that the rise by one below can only come from item `i`.
    const std::size_t waitingBefore = queue.waitingCount();
    submitters.emplace_back(submit, i);
    // The next item is submitted only once this one has started (a plain item beside the first) or
    // is queued; otherwise threads could reach the queue in another order than the pattern's.
    ASSERT_TRUE(eventually(
        [&] { return hasStarted[i].load() || queue.waitingCount() == waitingBefore + 1; }));
  }
  gate.countDown();
  for (std::thread& submitter : submitters) {
    submitter.join();
  }

  // Only pairs with a barrier are compared; in "brrb" the two middle items may overlap freely.
  for (std::size_t b = 0; b < count; ++b) {
    if (kinds[b] != 'b') {
      continue;
    }
    for (std::size_t i = 0; i < b; ++i) {
      EXPECT_LT(ended[i], started[b]) << kinds << ": item " << i << " before barrier " << b;
    }
    for (std::size_t i = b + 1; i < count; ++i) {
      EXPECT_GT(started[i], ended[b]) << kinds << ": item " << i << " after barrier " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, ConcurrentQueueOrder,
                         testing::Values(Pattern{"rbr"}, Pattern{"rrbrr"}, Pattern{"brrb"},
                                         Pattern{"bbr"}, Pattern{"rbrbr"}),
                         [](const testing::TestParamInfo<Pattern>& param) {
                           // The pattern doubles as the test name suffix, so it must be unique and
                           // made of letters.
                           return param.param.kinds;
                         });

// Many threads mixing plain items and barriers: a barrier never runs alongside anything.
TEST(ConcurrentQueue, BarriersRunAloneUnderMixedLoad) {
  constexpr int kThreads = 8;
  constexpr int kItemsPerThread = 200;
  ConcurrentQueue queue("mixed");
  std::atomic<int> plainRunning{0};
  std::atomic<int> barriersRunning{0};
  std::atomic<bool> violated{false};
  // Deliberately not atomic: only the barriers' mutual exclusion protects it, and overlapping
  // increments could lose counts.
  int guardedByBarriers = 0;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItemsPerThread; ++i) {
        if ((i + t) % 5 == 0) {
          queue.barrierSync([&] {
            // Both kinds raise their own counter before reading the other's, so when a barrier and
            // a plain item are counted at once, at least one of them notices.
            if (barriersRunning++ != 0 || plainRunning != 0) {
              violated = true;
            }
            ++guardedByBarriers;
            --barriersRunning;
          });
        } else {
          queue.sync([&] {
            ++plainRunning;
            if (barriersRunning != 0) {
              violated = true;
            }
            --plainRunning;
          });
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(violated);
  // Any 200 consecutive values of `i + t` hold 40 multiples of 5, so 8 threads make 320 barriers;
  // this needs `kItemsPerThread` to stay a multiple of 5.
  EXPECT_EQ(guardedByBarriers, kThreads * kItemsPerThread / 5);
}

}  // namespace
}  // namespace ostrel::dispatch
