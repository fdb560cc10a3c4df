#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace ostrel::dispatch {

using WorkItem = std::function<void()>;

struct SerialQueueOptions {
  // Whether `asyncOrRunHere` may run an item on the poster's thread; off, it is `async`.
  bool runsOnIdlePoster = false;
};

// A FIFO queue that runs one work item at a time. Many serial queues are multiplexed as strands
// on one process-wide worker pool of a few threads, so thousands of queues cost no threads of
// their own. The pool grows, up to a cap, while all its workers are blocked.
//
// A queue made with SerialQueueOptions::runsOnIdlePoster also lets a poster run an item itself
// (`asyncOrRunHere`) when the queue is idle, the way a queue that targets another runs on the
// thread that drains it: the item still runs alone and in order, as one of this queue's items
// (isCurrent() is true inside), only not on a worker. This saves the wake-up of a worker, and it
// is for a thread that must not wait (an I/O loop): whoever makes the queue promises that its
// items are short and never wait for another thread, and the poster offers only items of bounded
// size (net: a task's last callbacks, and the server-trust challenges its loop waits for; see
// `asyncOrRunHere`).
//
// Threads: `async` may be called from any thread, including from a work item of this queue; an
// item posted from inside an item runs after it, never nested. Items run on the pool's workers
// (see worker_pool.h), or on a poster's thread as above, and must not throw.
// Ownership: a queue keeps itself alive while it has work pending; callers hold it by shared_ptr.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  // The most items a poster's thread runs for one `asyncOrRunHere`, the offered one included.
  static constexpr std::size_t kMostItemsForPoster = 16;

  static std::shared_ptr<SerialQueue> make(std::string label, SerialQueueOptions options = {});
  virtual ~SerialQueue() = default;

  // Appends `work`; it runs after every item appended before it, never alongside another item.
  virtual void async(WorkItem work) = 0;

  // Runs `work` on the calling thread before returning when the queue was made with
  // runsOnIdlePoster and is idle (no item running or pending); otherwise appends it as `async`
  // does. Items that `work` posts to this queue from its own thread run after it on this thread
  // too, kMostItemsForPoster in all at most, as long as no other thread's item comes first; the
  // rest go to a worker. While such an item runs, the thread never waits for room on the main queue
  // (main_queue.h), so what bounds the memory of what it posts there is the caller's: offer only
  // items whose data is already held (a task's last callbacks, for instance). A queue of another
  // kind than `make`'s appends, unless it says otherwise.
  virtual void asyncOrRunHere(WorkItem work) { async(std::move(work)); }
  // Whether `asyncOrRunHere` may run an item on the poster's thread at all.
  virtual bool runsOnIdlePoster() const { return false; }

  // True when called from inside one of this queue's work items.
  virtual bool isCurrent() const = 0;

  virtual const std::string& label() const = 0;

  // True on a thread that is running a queue's item for its poster (`asyncOrRunHere`).
  static bool runningForPoster();
};

}  // namespace ostrel::dispatch
