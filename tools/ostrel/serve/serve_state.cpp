/*
 * Counts outstanding replies and running requests under one mutex, and wakes the waiting thread
 * whenever either may have dropped. A request passes from `callSending` through `replyReceived` to
 * the event that ends it, and the host is idle only when both counts are zero.
 */
#include "serve/serve_state.h"

#include <ostrel/plugin/ChannelProtocol.h>
#include "embedding/call_fields.h"
#include "embedding/plugin_host.h"

namespace ostrel {

namespace protocol = plugin::protocol;

std::optional<ServeState::Tracked> ServeState::callSending(const std::string& channel,
                                                           const host::MethodCall* call) {
  std::optional<Tracked> tracked;
  if (channel == PluginHost::kChannel && call && call->method() == protocol::kRequest &&
      !protocol::argumentsRefusal(call->method(), call->arguments())) {
    tracked = Tracked{textOf(call->arguments(), protocol::arg::kKey)};
  }
  std::lock_guard lock(mutex_);
  // Counts a call of every kind, even one that did not decode, so each must be matched by one
  // `replyReceived`.
  ++pendingReplies_;
  if (tracked)
    tracker_.started(tracked->key);
  return tracked;
}

void ServeState::replyReceived(const std::optional<Tracked>& tracked, bool accepted) {
  {
    std::lock_guard lock(mutex_);
    --pendingReplies_;
    // An accepted request stays tracked here, because only its ending event finishes it.
    if (tracked && !accepted)
      tracker_.abandoned(tracked->key);
  }
  // Notified after the lock is released, as the woken waiter takes the same mutex in `idle`.
  wake_.notify();
}

void ServeState::eventReceived(const host::MethodCall& event,
                               const std::function<void(const RequestTracker::Ended&)>& onEnded) {
  {
    std::lock_guard lock(mutex_);
    const auto ended = tracker_.onEvent(event);
    if (!ended)
      return;
    // Under the lock, so that no wait for the host to be idle sees the end before it is told.
    if (onEnded)
      onEnded(*ended);
  }
  wake_.notify();
}

std::vector<std::string> ServeState::runningKeys() const {
  std::lock_guard lock(mutex_);
  return tracker_.runningKeys();
}

bool ServeState::waitUntilIdle(std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto idle = [this] {
    std::lock_guard lock(mutex_);
    return pendingReplies_ == 0 && tracker_.running() == 0;
  };
  return wake_.waitUntil(idle, deadline, true) == WakeSignal::Result::ready;
}

}  // namespace ostrel
