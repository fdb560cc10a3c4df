#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <ostrel/dispatch/serial_queue.h>

namespace ostrel::dispatch {

// A concurrent queue with synchronous plain and barrier work items: a fair readers-writer
// discipline. `sync` items may run in parallel with each other; a `barrierSync` item waits for
// every item submitted before it, runs alone, and holds back every item submitted after it, so a
// writer is never starved by a stream of readers.
//
// Threads: any thread may submit; the item runs on the caller's thread and both calls return only
// after it has run. Items are not reentrant: a barrier submitted from inside one of this queue's
// own items deadlocks, and so does a plain item submitted from inside one while a barrier waits.
class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(std::string label);
  ~ConcurrentQueue();
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  void sync(const WorkItem& work);
  void barrierSync(const WorkItem& work);

  const std::string& label() const;

  // Items submitted that have not started yet; for diagnostics and tests.
  std::size_t waitingCount() const;

 private:
  struct State;
  std::string label_;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::dispatch