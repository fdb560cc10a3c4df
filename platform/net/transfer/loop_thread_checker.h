#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace ostrel::net::detail {

// Knows the one thread that a loop and its transfers run on, so that a method that must run
// there can say so and builds with assertions catch a call from anywhere else, as Chromium's
// sequence checker does for a class that must stay on one sequence.
//
// Threads: bound once, on the loop's thread, before the loop runs anything; asked on any thread.
class LoopThreadChecker {
 public:
  void bindToCurrentThread() { thread_.store(std::this_thread::get_id()); }
  bool onBoundThread() const { return thread_.load() == std::this_thread::get_id(); }

 private:
  std::atomic<std::thread::id> thread_{};
};

}  // namespace ostrel::net::detail

// At the top of a loop-only method: aborts a build with assertions when the caller is not on the
// thread `checker` is bound to, naming the method. Release builds leave it out.
#define OSTREL_ASSERT_ON_LOOP(checker) \
  assert((checker).onBoundThread() && "a loop-only method called off its loop's thread")
