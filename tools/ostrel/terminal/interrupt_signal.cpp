/*
 * Turns SIGINT into a descriptor that can be polled, which works only while the signal stays
 * blocked.
 */
#include "terminal/interrupt_signal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace ostrel {
namespace {

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void InterruptSignal::blockInProcess() {
  const sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int InterruptSignal::fd() {
  static const int descriptor = [] {
    const sigset_t set = interruptSet();
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  }();
  return descriptor;
}

void InterruptSignal::consume() {
  signalfd_siginfo info;
  // Reads until nothing is pending; the descriptor is non-blocking, so the final read fails
  // instead of waiting.
  while (::read(fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

}  // namespace ostrel
