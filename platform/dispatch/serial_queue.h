#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ostrel::dispatch {

using WorkItem = std::function<void()>;

// A FIFO queue that runs one work item at a time. Many serial queues are multiplexed as strands
// on one process-wide worker pool of a few threads, so thousands of queues cost no threads of
// their own. The pool grows, up to a cap, while all its workers are blocked.
//
// Threads: `async` may be called from any thread, including from a work item of this queue; an
// item posted from inside an item runs after it, never nested. Items run on the pool's workers
// (see worker_pool.h) and must not throw.
// Ownership: a queue keeps itself alive while it has work pending; callers hold it by shared_ptr.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  static std::shared_ptr<SerialQueue> make(std::string label);
  virtual ~SerialQueue() = default;

  // Appends `work`; it runs after every item appended before it, never alongside another item.
  virtual void async(WorkItem work) = 0;

  // True when called from inside one of this queue's work items.
  virtual bool isCurrent() const = 0;

  virtual const std::string& label() const = 0;
};

}  // namespace ostrel::dispatch