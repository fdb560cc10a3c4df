#include <ostrel/dispatch/serial_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/dispatch/worker_pool.h>
#include "countdown.h"

namespace ostrel::dispatch {
namespace {

using dispatch_test::Countdown;
using dispatch_test::eventually;

// Items are posted from several producers into thousands of queues; each queue must run the
// items of one producer in posting order, and never two of its items at once.
TEST(SerialQueue, KeepsOrderAcrossThousandsOfQueuesOnTheSharedPool) {
  constexpr int kQueues = 2000;
  constexpr int kProducers = 3;
  constexpr int kItemsPerProducer = 10;

  struct Record {
    std::shared_ptr<SerialQueue> queue;
    std::atomic<bool> running{false};
    bool overlapped = false;
    std::vector<int> lastSeen = std::vector<int>(kProducers, -1);
    bool outOfOrder = false;
  };
  std::vector<Record> records(kQueues);
  for (int q = 0; q < kQueues; ++q) {
    records[q].queue = SerialQueue::make("order." + std::to_string(q));
  }
  Countdown allRan(kQueues * kProducers * kItemsPerProducer);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int seq = 0; seq < kItemsPerProducer; ++seq) {
        for (Record& record : records) {
          record.queue->async([&record, &allRan, p, seq] {
            if (record.running.exchange(true)) {
              record.overlapped = true;
            }
            if (record.lastSeen[p] + 1 != seq) {
              record.outOfOrder = true;
            }
            record.lastSeen[p] = seq;
            record.running = false;
            allRan.countDown();
          });
        }
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  ASSERT_TRUE(allRan.waitFor());
  for (const Record& record : records) {
    EXPECT_FALSE(record.overlapped) << record.queue->label();
    EXPECT_FALSE(record.outOfOrder) << record.queue->label();
  }
}

// Twice as many queues as the pool has base workers each block a worker; they can all be running
// at once only if the pool grew, and a further queue still gets its item run. Once they are
// released, the pool shrinks back to its base size.
TEST(SerialQueue, BlockedWorkersDoNotStallOtherQueues) {
  constexpr std::size_t kBlocked = 2 * WorkerPool::kBaseWorkers;
  Countdown gate(1);
  Countdown allBlocked(kBlocked);
  Countdown blockedFinished(kBlocked);
  std::vector<std::shared_ptr<SerialQueue>> blockedQueues;
  for (std::size_t i = 0; i < kBlocked; ++i) {
    blockedQueues.push_back(SerialQueue::make("blocked." + std::to_string(i)));
    blockedQueues.back()->async([&] {
      allBlocked.countDown();
      gate.waitFor();
      blockedFinished.countDown();
    });
  }

  EXPECT_TRUE(allBlocked.waitFor());
  Countdown otherRan(1);
  auto other = SerialQueue::make("other");
  other->async([&] { otherRan.countDown(); });
  EXPECT_TRUE(otherRan.waitFor());

  gate.countDown();
  EXPECT_TRUE(blockedFinished.waitFor());
  EXPECT_TRUE(
      eventually([] { return WorkerPool::shared().workerCount() == WorkerPool::kBaseWorkers; }));
}

TEST(SerialQueue, AsyncFromOwnItemRunsAfterItAndIsCurrentOnlyInside) {
  auto queue = SerialQueue::make("self");
  auto elsewhere = SerialQueue::make("elsewhere");
  std::mutex mutex;
  std::vector<std::string> events;
  auto note = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  Countdown done(2);

  queue->async([&] {
    note(queue->isCurrent() ? "outer current" : "outer not current");
    note(elsewhere->isCurrent() ? "elsewhere current" : "elsewhere not current");
    queue->async([&] {
      note(queue->isCurrent() ? "inner current" : "inner not current");
      done.countDown();
    });
    note("outer end");
    done.countDown();
  });
  ASSERT_TRUE(done.waitFor());

  EXPECT_FALSE(queue->isCurrent());
  EXPECT_EQ(events, (std::vector<std::string>{"outer current", "elsewhere not current", "outer end",
                                              "inner current"}));
}

TEST(SerialQueue, KeepsItselfAliveWhileWorkIsPending) {
  Countdown gate(1);
  Countdown ran(1);
  std::weak_ptr<SerialQueue> watched;
  {
    auto queue = SerialQueue::make("dropped");
    watched = queue;
    queue->async([&] { gate.waitFor(); });
    queue->async([&] { ran.countDown(); });
  }
  EXPECT_FALSE(watched.expired());
  gate.countDown();
  EXPECT_TRUE(ran.waitFor());
}

// Only a queue made to allow it runs an idle item on the thread that offers it, there and then,
// as one of its own items; any other queue runs it on a worker.
TEST(SerialQueue, RunsAnOfferedItemOnItsPosterOnlyWhenMadeToAllowIt) {
  struct Case {
    const char* name;
    SerialQueueOptions options;
    bool onPoster;
  };
  const Case cases[] = {{"allows", {.runsOnIdlePoster = true}, true}, {"plain", {}, false}};
  for (const Case& c : cases) {
    auto queue = SerialQueue::make(c.name, c.options);
    const std::thread::id poster = std::this_thread::get_id();
    std::atomic<bool> ranOnPoster{false};
    std::atomic<bool> current{false};
    std::atomic<bool> forPoster{false};
    Countdown ran(1);
    queue->asyncOrRunHere([&] {
      ranOnPoster = std::this_thread::get_id() == poster;
      current = queue->isCurrent();
      forPoster = SerialQueue::runningForPoster();
      ran.countDown();
    });
    ASSERT_TRUE(ran.waitFor()) << c.name;
    EXPECT_EQ(ranOnPoster, c.onPoster) << c.name;
    EXPECT_EQ(forPoster, c.onPoster) << c.name;
    EXPECT_TRUE(current) << c.name;
    EXPECT_FALSE(SerialQueue::runningForPoster()) << c.name;
    EXPECT_FALSE(queue->isCurrent()) << c.name;
  }
}

// While an item runs, an offered item waits its turn like any other, and runs on a worker.
TEST(SerialQueue, ABusyQueueAppendsWhatAPosterOffers) {
  auto queue = SerialQueue::make("busy", {.runsOnIdlePoster = true});
  Countdown gate(1);
  Countdown running(1);
  Countdown done(1);
  std::mutex mutex;
  std::vector<std::string> order;
  std::atomic<bool> offeredOnPoster{false};
  queue->async([&] {
    running.countDown();
    gate.waitFor();
    std::lock_guard lock(mutex);
    order.push_back("first");
  });
  ASSERT_TRUE(running.waitFor());
  const std::thread::id poster = std::this_thread::get_id();
  queue->asyncOrRunHere([&] {
    offeredOnPoster = std::this_thread::get_id() == poster;
    {
      std::lock_guard lock(mutex);
      order.push_back("offered");
    }
    done.countDown();
  });
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  gate.countDown();
  ASSERT_TRUE(done.waitFor());
  EXPECT_FALSE(offeredOnPoster);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "offered"}));
}

// An item run on its poster posts two items to its queue, and another thread posts one between
// them. All run in the order posted: the poster's thread goes on with the first of its own, then
// leaves the other thread's item, and the one after it, to a worker.
TEST(SerialQueue, ItemsPostedWhileAPosterRunsOneKeepTheirOrder) {
  auto queue = SerialQueue::make("poster", {.runsOnIdlePoster = true});
  const std::thread::id poster = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> order;
  Countdown done(1);
  auto note = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    order.push_back(name + (std::this_thread::get_id() == poster ? " on poster" : " on worker"));
  };
  queue->asyncOrRunHere([&] {
    note("offered");
    queue->async([&] { note("own first"); });
    std::thread other([&] { queue->async([&] { note("other thread's"); }); });
    other.join();
    queue->async([&] {
      note("own second");
      done.countDown();
    });
  });
  ASSERT_TRUE(done.waitFor());
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"offered on poster", "own first on poster",
                                             "other thread's on worker", "own second on worker"}));
}

// An item that keeps posting the next one to its own queue holds its poster's thread for
// kMostItemsForPoster items at most; a worker runs the rest, still in order.
TEST(SerialQueue, APosterRunsAtMostItsLimitOfItems) {
  constexpr std::size_t kChain = SerialQueue::kMostItemsForPoster + 4;
  auto queue = SerialQueue::make("chain", {.runsOnIdlePoster = true});
  const std::thread::id poster = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::pair<std::size_t, bool>> ran;  // (link, on the poster's thread)
  Countdown done(1);
  std::function<void(std::size_t)> link = [&](std::size_t number) {
    {
      std::lock_guard lock(mutex);
      ran.emplace_back(number, std::this_thread::get_id() == poster);
    }
    if (number + 1 < kChain) {
      queue->async([&, number] { link(number + 1); });
    } else {
      done.countDown();
    }
  };
  queue->asyncOrRunHere([&] { link(0); });
  ASSERT_TRUE(done.waitFor());
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), kChain);
  for (std::size_t i = 0; i < kChain; ++i) {
    EXPECT_EQ(ran[i].first, i);
    EXPECT_EQ(ran[i].second, i < SerialQueue::kMostItemsForPoster) << "link " << i;
  }
}

}  // namespace
}  // namespace ostrel::dispatch
