// The check that loop-only methods run on their loop's thread.
#include <gtest/gtest.h>

#include <thread>

#include <ostrel/net/transfer/loop_thread_checker.h>

namespace ostrel::net::testing {
namespace {

using detail::LoopThreadChecker;

TEST(LoopThreadChecker, OnlyTheBoundThreadPasses) {
  LoopThreadChecker checker;
  EXPECT_FALSE(checker.onBoundThread());  // bound to no thread yet
  std::thread loop([&] { checker.bindToCurrentThread(); });
  loop.join();
  EXPECT_FALSE(checker.onBoundThread());
  checker.bindToCurrentThread();
  EXPECT_TRUE(checker.onBoundThread());
}

// Builds with assertions stop a call from another thread; release builds let it through.
TEST(LoopThreadCheckerDeathTest, ACallOffTheLoopStopsADebugBuild) {
  LoopThreadChecker checker;
  std::thread loop([&] { checker.bindToCurrentThread(); });
  loop.join();
  EXPECT_DEBUG_DEATH(OSTREL_ASSERT_ON_LOOP(checker), "off its loop's thread");
}

}  // namespace
}  // namespace ostrel::net::testing
