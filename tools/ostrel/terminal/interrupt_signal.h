#pragma once

namespace ostrel {

// Ctrl-C as something to wait for: SIGINT is blocked in every thread and read from a signalfd,
// so no work runs in a signal handler.
//
// `blockInProcess` must run before any thread starts (threads inherit the mask).
// Threads: `fd` may be polled from one thread at a time.
class InterruptSignal {
 public:
  static void blockInProcess();
  // A non-blocking signalfd for SIGINT, opened once; -1 when it cannot be had.
  static int fd();
  // Reads the pending SIGINT off the descriptor, so a later poll waits again.
  static void consume();
};

}  // namespace ostrel
