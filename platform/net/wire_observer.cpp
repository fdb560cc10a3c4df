/*
 * Holds one process-wide observer pointer; the release store pairs with the acquire load, so a
 * thread that sees an observer also sees it fully constructed.
 */
#include <ostrel/net/wire_observer.h>

#include <atomic>

namespace ostrel::net {
namespace {

std::atomic<WireObserver*> observer{nullptr};

}  // namespace

void installWireObserver(WireObserver* installed) {
  observer.store(installed, std::memory_order_release);
}

WireObserver* installedWireObserver() {
  return observer.load(std::memory_order_acquire);
}

}  // namespace ostrel::net
