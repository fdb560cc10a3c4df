#pragma once

#include <cstddef>
#include <functional>

#include <ostrel/dispatch/serial_queue.h>

namespace ostrel::dispatch {

// The queue of the platform thread: the one thread that runs the engine's loop (inbound calls,
// replies, every outbound invocation). The thread is process-wide and started on first use.
//
// It runs two kinds of work: items posted with `async`, and the handlers of file descriptors it
// watches (`watchReadable`), so that input can be read and acted on by the platform thread itself
// instead of being handed to it by another thread.
//
// Threads: `async`, `watchReadable` and `stopWatching` may be called from any thread. Items run on
// the platform thread in the order they were posted; a handler runs on the platform thread too,
// between two items, never alongside one. A post wakes the platform thread only when it sleeps,
// and each item taken wakes at most one waiting producer, so a busy queue costs no futile
// wake-ups. To keep memory bounded when the platform thread falls behind (a slow reader of the
// engine's output), `async` from another thread waits while too much work is pending. Posting
// from the platform thread itself (an item or a handler) never waits, nor does a serial queue's
// item that runs on its poster's thread (SerialQueue::asyncOrRunHere): that poster is an I/O
// loop, and what it lets run there holds only data its transfer held already, so there the
// poster bounds the memory, not this queue.
class MainQueue {
 public:
  // Items posted and not yet started beyond which `async` from another thread waits. An item
  // may carry a body chunk of up to 1 MiB; the plugin bounds the body it posts on its own.
  static constexpr std::size_t kPendingLimit = 64;

  using ReadableHandler = std::function<void()>;

  virtual ~MainQueue() = default;
  virtual void async(WorkItem work) = 0;

  // Calls `onReadable` on the platform thread whenever `fd` can be read without waiting: bytes
  // are there, or its end, or an error for the read to return. Level-triggered: a handler that
  // leaves bytes unread is called again. The platform thread looks at its descriptors whenever it
  // runs out of items, and while busy after every kPendingLimit items it ran, once no more than
  // kPendingLimit are queued: a stream of items does not starve a descriptor, and a handler that
  // posts much (one read of input, many calls) is not called again before that is mostly done.
  // Descriptors are polled (poll(2)), so a regular file or /dev/null may be watched too; while
  // any is watched, the platform thread sleeps in that poll, beside an eventfd that posts write.
  // One watch per descriptor: watching `fd` again replaces its handler.
  virtual void watchReadable(int fd, ReadableHandler onReadable) = 0;
  // Once this returns, the handler of `fd` is not called again. From another thread it also waits
  // until a call of that handler already running has returned, so what the handler uses may go
  // right after; a handler may stop its own watch (and a stopWatching from another thread after
  // that still waits for the handler to return). Does nothing more when `fd` is not watched.
  virtual void stopWatching(int fd) = 0;

  // Threads waiting inside `async` for room right now; for diagnostics and tests.
  virtual std::size_t waitingProducers() const = 0;
};

MainQueue& mainQueue();

// True on the platform thread.
bool isPlatformThread();

}  // namespace ostrel::dispatch
