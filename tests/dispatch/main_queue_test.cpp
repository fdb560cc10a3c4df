#include <ostrel/dispatch/main_queue.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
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

// Holds the platform thread in an item until `gate` opens; that item counts itself in `allRan`.
// True once the platform thread is held.
bool holdPlatformThread(Countdown& holding, Countdown& gate, Countdown& allRan) {
  mainQueue().async([&] {
    holding.countDown();
    gate.waitFor();
    allRan.countDown();
  });
  return holding.waitFor();
}

// With the platform thread held, a producer fills the queue to the limit; its next post waits
// until the platform thread takes items off again.
TEST(MainQueue, ProducerWaitsWhileTooMuchIsPending) {
  Countdown gate(1);
  Countdown holding(1);
  Countdown allRan(MainQueue::kPendingLimit + 2);
  ASSERT_TRUE(holdPlatformThread(holding, gate, allRan));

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
  ASSERT_TRUE(holdPlatformThread(holding, gate, allRan));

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
  ASSERT_TRUE(holdPlatformThread(holding, gate, allRan));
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

// A pipe whose ends close with the test.
class Pipe {
 public:
  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    ::close(read_);
    ::close(write_);
  }
  int readEnd() const { return read_; }
  void write(const std::string& bytes) const {
    ASSERT_EQ(::write(write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int read_;
  int write_;
};

// Level-triggered: a handler that takes one byte a call is called again while bytes are left,
// always on the platform thread, and the bytes come in the order they were written.
TEST(MainQueueWatch, AHandlerRunsOnThePlatformThreadWhileItsDescriptorIsReadable) {
  Pipe pipe;
  std::string taken;  // touched on the platform thread only, until every call has been counted
  bool offPlatformThread = false;
  Countdown allTaken(5);
  mainQueue().watchReadable(pipe.readEnd(), [&] {
    offPlatformThread = offPlatformThread || !isPlatformThread();
    char byte = 0;
    if (::read(pipe.readEnd(), &byte, 1) == 1) {
      taken.push_back(byte);
      allTaken.countDown();
    }
  });
  pipe.write("abcde");
  ASSERT_TRUE(allTaken.waitFor());
  mainQueue().stopWatching(pipe.readEnd());
  EXPECT_EQ(taken, "abcde");
  EXPECT_FALSE(offPlatformThread);
}

// An item that posts itself again keeps the queue from ever running empty; the descriptor is
// still looked at, and its handler runs between two of those items.
TEST(MainQueueWatch, AQueueThatNeverRunsEmptyDoesNotStarveADescriptor) {
  Pipe pipe;
  std::atomic<bool> handled{false};
  int itemsAfterHandled = 0;  // platform thread only
  Countdown reposting(1);
  Countdown finished(1);
  mainQueue().watchReadable(pipe.readEnd(), [&] {
    char byte = 0;
    EXPECT_EQ(::read(pipe.readEnd(), &byte, 1), 1);
    handled = true;
  });
  std::function<void()> repost = [&] {
    reposting.countDown();
    // Keeps going for a few turns after the handler ran, so that it ran between two items.
    if (!handled || ++itemsAfterHandled < 3)
      mainQueue().async(repost);
    else
      finished.countDown();
  };
  mainQueue().async(repost);
  ASSERT_TRUE(reposting.waitFor());
  pipe.write("x");
  EXPECT_TRUE(finished.waitFor());
  mainQueue().stopWatching(pipe.readEnd());
  EXPECT_TRUE(handled);
}

// Once stopWatching has returned, the handler is not called again, though its descriptor stays
// readable: a second watch, whose handler the platform thread calls after the stopped one became
// readable, shows that it has looked since.
TEST(MainQueueWatch, AStoppedWatchIsNotCalledAgain) {
  Pipe stopped;
  Pipe other;
  std::atomic<int> stoppedCalls{0};
  Countdown firstCall(1);
  mainQueue().watchReadable(stopped.readEnd(), [&] {
    ++stoppedCalls;
    firstCall.countDown();
  });
  stopped.write("x");  // left unread: readable from now on
  ASSERT_TRUE(firstCall.waitFor());
  mainQueue().stopWatching(stopped.readEnd());
  const int callsWhenStopped = stoppedCalls;

  Countdown otherCalled(1);
  mainQueue().watchReadable(other.readEnd(), [&] {
    char byte = 0;
    EXPECT_EQ(::read(other.readEnd(), &byte, 1), 1);
    otherCalled.countDown();
  });
  other.write("y");
  ASSERT_TRUE(otherCalled.waitFor());
  mainQueue().stopWatching(other.readEnd());
  EXPECT_EQ(stoppedCalls, callsWhenStopped);
}

bool readableNow(int fd) {
  pollfd polled{fd, POLLIN, 0};
  return ::poll(&polled, 1, 0) == 1 && (polled.revents & POLLIN) != 0;
}

// A descriptor number that is watched anew, after its old watch stopped, while a poll that saw
// the old one ready is still being handled: the new handler is not called for the old one's
// readiness, only once its own descriptor is readable. Both old watches are polled together, the
// second one's handler stopping the first and putting an empty pipe under the same number.
TEST(MainQueueWatch, ANumberWatchedAgainIsNotCalledForItsOldDescriptor) {
  Pipe first;
  Pipe second;
  Pipe empty;
  const int number = first.readEnd();
  std::atomic<int> calledUnreadable{0};
  Countdown calledReadable(1);
  auto newHandler = [&] {
    if (!readableNow(number)) {
      ++calledUnreadable;
      return;
    }
    char byte = 0;
    EXPECT_EQ(::read(number, &byte, 1), 1);
    calledReadable.countDown();
  };
  Countdown replaced(1);
  Countdown holding(1);
  Countdown gate(1);
  mainQueue().async([&] {
    holding.countDown();
    gate.waitFor();
  });
  ASSERT_TRUE(holding.waitFor());
  mainQueue().watchReadable(second.readEnd(), [&] {
    char byte = 0;
    EXPECT_EQ(::read(second.readEnd(), &byte, 1), 1);
    mainQueue().stopWatching(number);
    ASSERT_EQ(::dup2(empty.readEnd(), number), number);
    mainQueue().watchReadable(number, newHandler);
    replaced.countDown();
  });
  mainQueue().watchReadable(number, [] { FAIL() << "polled after the second watch's handler"; });
  first.write("a");
  second.write("b");
  gate.countDown();
  ASSERT_TRUE(replaced.waitFor());
  empty.write("c");
  EXPECT_TRUE(calledReadable.waitFor());
  mainQueue().stopWatching(number);
  mainQueue().stopWatching(second.readEnd());
  EXPECT_EQ(calledUnreadable, 0);
}

// True when thread `tid` of this process is asleep (state S in /proc): blocked in a wait.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && line.compare(nameEnd, 4, ") S ") == 0;
}

// stopWatching from another thread returns only once a call of the handler already running has
// returned, so the caller may then let go of what the handler uses. The handler holds on until
// the stopping thread has either come back (the fault) or fallen asleep inside stopWatching.
TEST(MainQueueWatch, StopWatchingWaitsForARunningHandler) {
  Pipe pipe;
  Countdown inside(1);
  std::atomic<pid_t> stopperTid{0};
  std::atomic<bool> stopperReturned{false};
  std::atomic<bool> handlerReturned{false};
  mainQueue().watchReadable(pipe.readEnd(), [&] {
    inside.countDown();
    EXPECT_TRUE(eventually([&] {
      const pid_t tid = stopperTid;
      return stopperReturned || (tid != 0 && asleep(tid));
    }));
    char byte = 0;
    EXPECT_EQ(::read(pipe.readEnd(), &byte, 1), 1);
    handlerReturned = true;
  });
  pipe.write("x");
  ASSERT_TRUE(inside.waitFor());
  bool returnedBeforeHandler = true;
  std::thread stopper([&] {
    stopperTid = ::gettid();
    mainQueue().stopWatching(pipe.readEnd());
    returnedBeforeHandler = !handlerReturned;
    stopperReturned = true;
  });
  stopper.join();
  EXPECT_FALSE(returnedBeforeHandler);
}

}  // namespace
}  // namespace ostrel::dispatch