#pragma once

#include <cstdint>
#include <functional>

namespace ostrel::net::detail {

// The states of a transfer: together with what the transport ended with, they decide what the
// transfer does next. In requesting, awaitingDisposition and receiving the transport runs in the
// loop; endedAwaitingDisposition and draining come once it has ended. Every change passes through
// Transfer::moveTo, which asserts that `mayMove` allows it and traces it.
enum class TransferState {
  created,              // not started yet
  requesting,           // in the loop: connecting, trust, the request and head of each hop
  awaitingDisposition,  // in the loop: a data task's response is with the delegate; its body waits
  receiving,            // in the loop: the body goes to the delegate or the file
  endedAwaitingDisposition,  // the transport has ended; the response is still with the delegate
  draining,  // the transport has ended; decoded body still goes out as the delegate takes it
  finished,  // the completion has been queued
};

// Whether a transfer may change from `from` to `to`. Every state may end in `finished` (a
// cancel, a failure); otherwise a transfer only moves forward:
//   created → requesting → awaitingDisposition → receiving → draining → finished
//   requesting → receiving (a download asks the delegate nothing)
//   awaitingDisposition → endedAwaitingDisposition → draining (the transport ended first)
bool mayMove(TransferState from, TransferState to);
const char* nameOf(TransferState state);

// Sees every change of every transfer, on that transfer's loop thread. Debug builds also write
// each change to standard error when the environment sets OSTREL_TRACE_TRANSFERS.
using TransferStateTracer =
    std::function<void(uint64_t transfer, TransferState from, TransferState to)>;
// Any thread: replaces the tracer (an empty one: none).
void setTransferStateTracer(TransferStateTracer tracer);
// A transfer's loop thread: hands a change to the tracer.
void traceStateChange(uint64_t transfer, TransferState from, TransferState to);

}  // namespace ostrel::net::detail