#pragma once

#include <cstddef>

#include <ostrel/dispatch/serial_queue.h>

namespace ostrel::dispatch {

// The queue of the platform thread: the one thread that runs the engine's loop (inbound calls,
// replies, every outbound invocation). The thread is process-wide and started on first use.
//
// Threads: `async` may be called from any thread; items run on the platform thread in the order
// they were posted. A post wakes the platform thread only when it sleeps, and each item taken
// wakes at most one waiting producer, so a busy queue costs no futile wake-ups. To keep memory
// bounded when the platform thread falls behind (a slow reader of the engine's output), `async`
// from another thread waits while too much work is pending; posting from the platform thread itself
// never waits.
class MainQueue {
 public:
  // Items posted and not yet started beyond which `async` from another thread waits. An item
  // may carry a body chunk of up to 1 MiB; the plugin bounds the body it posts on its own.
  static constexpr std::size_t kPendingLimit = 64;

  virtual ~MainQueue() = default;
  virtual void async(WorkItem work) = 0;

  // Threads waiting inside `async` for room right now; for diagnostics and tests.
  virtual std::size_t waitingProducers() const = 0;
};

MainQueue& mainQueue();

// True on the platform thread.
bool isPlatformThread();

}  // namespace ostrel::dispatch