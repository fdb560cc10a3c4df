#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include <ostrel/net/transfer/io_loop.h>

namespace ostrel::net::detail {

// Runs short commands at given times: the pause before a download goes on after its connection
// broke. A command should only post work elsewhere (to an I/O loop), never block.
//
// Threads: `runAt` may be called from any thread; commands run on the timer's own thread, in order
// of their times. Ownership: one timer per process, made on first use and never destroyed, like
// the I/O loops it posts to.
class RetryTimer {
 public:
  static RetryTimer& shared();

  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;

  void runAt(Clock::time_point when, std::function<void()> command);

 private:
  RetryTimer();
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
};

}  // namespace ostrel::net::detail