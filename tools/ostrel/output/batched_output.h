#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "output/segment_output.h"

namespace ostrel {

// A serve mode's output, written by the platform thread: what it adds during one pass over its
// queue leaves in one write (see SegmentOutput). The first addition of a pass posts the flush
// to the platform queue, so it runs once the items queued before it have run. A pass that
// gathers more than kFlushBytes is written in several pieces, to keep the memory it holds small.
//
// A write the output refuses is reported on standard error once, naming the first thing of its
// batch; later output is dropped the same way, without repeating the report.
//
// Threads: `add` on the platform thread only; `post` from any thread; `drain` off the platform
// thread. Ownership: posted flushes share the state with this object, so they may run after it
// is gone; the caller keeps `fd` open until `drain` has returned.
class BatchedOutput {
 public:
  static constexpr std::size_t kFlushBytes = 1 << 20;

  explicit BatchedOutput(int fd);

  // On the platform thread: the output to append one thing to, named `what` (an event's
  // method, say) for the report of a failed write.
  SegmentOutput& add(std::string_view what);
  // From any thread: `text` is added on the platform thread, after whatever was posted before.
  void post(std::string text, std::string what);
  // Off the platform thread: returns once everything added or posted before has been written.
  void drain();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel
