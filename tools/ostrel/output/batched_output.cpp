/*
 * Gathers output on the platform thread and writes it in batches. add hands out the shared
 * SegmentOutput and queues a flush behind the work already waiting; post and drain reach the same
 * State by queueing to that thread, which is why State needs no lock.
 */
#include "output/batched_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>

#include <ostrel/dispatch/main_queue.h>

namespace ostrel {

// Touched on the platform thread only.
struct BatchedOutput::State {
  explicit State(int fd) : output(fd) {}

  SegmentOutput& add(std::string_view what, const std::shared_ptr<State>& self) {
    // Checked before the new thing is appended, so a batch can pass the limit by one addition:
    // with 900 KiB pending, another 300 KiB still joins, and the following add writes all 1200 KiB
    // first.
    if (output.pendingBytes() >= kFlushBytes)
      flush();
    if (!flushPosted) {
      flushPosted = true;
      dispatch::mainQueue().async([self] { self->flush(); });
    }
    if (firstOfBatch.empty())
      firstOfBatch = what;
    return output;
  }

  void flush() {
    flushPosted = false;
    if (!output.flush())
      reportFailure();
    // Cleared only after reportFailure has used the name; the next add then names a new batch.
    firstOfBatch.clear();
  }

  // The first write the output refuses is reported; the rest would only repeat it.
  void reportFailure() {
    if (std::exchange(failed, true))
      return;
    std::fprintf(stderr,
                 "ostrel serve: cannot write \"%s\" to the output (%s); later output is lost\n",
                 firstOfBatch.c_str(), std::strerror(errno));
  }

  SegmentOutput output;
  std::string firstOfBatch;
  bool flushPosted = false;
  bool failed = false;
};

BatchedOutput::BatchedOutput(int fd) : state_(std::make_shared<State>(fd)) {}

SegmentOutput& BatchedOutput::add(std::string_view what) {
  return state_->add(what, state_);
}

void BatchedOutput::post(std::string text, std::string what) {
  dispatch::mainQueue().async([state = state_, text = std::move(text), what = std::move(what)] {
    state->add(what, state).addText(text);
  });
}

void BatchedOutput::drain() {
  std::promise<void> written;
  dispatch::mainQueue().async([state = state_, &written] {
    state->flush();
    written.set_value();
  });
  // The wait keeps the promise alive for the queued item, which holds it by reference. On the
  // platform thread this would block the very queue it waits for.
  written.get_future().wait();
}

}  // namespace ostrel
