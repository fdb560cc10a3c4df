/*
 * Decides which state changes a transfer may make, names the states, and reports changes to one
 * tracer shared by the whole process. Checking and tracing are independent: reporting a change
 * does not test whether it is allowed.
 */
#include <ostrel/net/transfer/transfer_state.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ostrel::net::detail {
namespace {

// The mutex guards the tracer; the atomic flag lets a change skip the lock when no tracer is set.
struct Tracing {
  std::mutex mutex;
  TransferStateTracer tracer;
  std::atomic<bool> on{false};
};

Tracing& tracing() {
  static Tracing* const state = new Tracing();  // leaked: loops may trace until the process ends
  return *state;
}

}  // namespace

bool mayMove(TransferState from, TransferState to) {
  using State = TransferState;
  // No case lists its own state, so staying put is refused as a move. Without a default, compilers
  // can warn about an unhandled state; the return below covers values outside the enum.
  switch (from) {
    case State::created:
      return to == State::requesting || to == State::finished;
    case State::requesting:
      return to == State::awaitingDisposition || to == State::receiving || to == State::finished;
    case State::awaitingDisposition:
      return to == State::receiving || to == State::endedAwaitingDisposition ||
             to == State::finished;
    case State::receiving:
      return to == State::draining || to == State::finished;
    case State::endedAwaitingDisposition:
      return to == State::draining || to == State::finished;
    case State::draining:
      return to == State::finished;
    case State::finished:
      return false;
  }
  return false;
}

const char* nameOf(TransferState state) {
  switch (state) {
    case TransferState::created:
      return "created";
    case TransferState::requesting:
      return "requesting";
    case TransferState::awaitingDisposition:
      return "awaitingDisposition";
    case TransferState::receiving:
      return "receiving";
    case TransferState::endedAwaitingDisposition:
      return "endedAwaitingDisposition";
    case TransferState::draining:
      return "draining";
    case TransferState::finished:
      return "finished";
  }
  return "?";
}

void setTransferStateTracer(TransferStateTracer tracer) {
  Tracing& state = tracing();
  std::lock_guard lock(state.mutex);
  // Set before the move below, which may leave the parameter empty. A thread that sees the flag
  // early waits for the mutex and then finds the new tracer.
  state.on = static_cast<bool>(tracer);
  state.tracer = std::move(tracer);
}

void traceStateChange(uint64_t transfer, TransferState from, TransferState to) {
#ifndef NDEBUG
  // Read once, at the first change traced; setting the variable later has no effect.
  static const bool toStderr = std::getenv("OSTREL_TRACE_TRANSFERS") != nullptr;
  if (toStderr) {
    std::fprintf(stderr, "transfer %llu: %s -> %s\n", static_cast<unsigned long long>(transfer),
                 nameOf(from), nameOf(to));
  }
#endif
  Tracing& state = tracing();
  if (!state.on.load(std::memory_order_acquire))
    return;
  // Held during the call, so tracer calls never overlap and a replaced tracer is no longer running
  // when its replacement returns. A tracer must not set the tracer or trace a change itself, as
  // the mutex is not recursive.
  std::lock_guard lock(state.mutex);
  // Checked again because the tracer may have been removed after the flag was read.
  if (state.tracer)
    state.tracer(transfer, from, to);
}

}  // namespace ostrel::net::detail
