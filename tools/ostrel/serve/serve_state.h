#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/host/method_call.h>
#include "embedding/wake_signal.h"
#include "serve/request_tracker.h"

namespace ostrel {

// What both serve modes keep track of: the calls still waiting for their reply and the requests
// still running, so that the host can exit once its input has ended and everything is over.
//
// Threads: any. The plugin's events and replies arrive on the platform thread, which also reads
// the input and sends the calls in it; `waitUntilIdle` runs on the tool's main thread.
class ServeState {
 public:
  // A "request" whose end the host waits for.
  struct Tracked {
    std::string key;
  };

  ServeState() = default;
  ServeState(const ServeState&) = delete;
  ServeState& operator=(const ServeState&) = delete;

  // Before a call is sent (`call` is null when the message does not decode). Returns what is
  // tracked for it: a "request" to the plugin's channel whose arguments the protocol takes
  // (plugin::protocol::argumentsRefusal; nothing else starts a request).
  std::optional<Tracked> callSending(const std::string& channel, const host::MethodCall* call);
  // When its reply has arrived; a request that the reply refused is no longer waited for.
  void replyReceived(const std::optional<Tracked>& tracked, bool accepted);
  // For every event the plugin sends. `onEnded` hears of the request it ends, if any, before
  // anything waiting for the host to be idle can see that end; it runs under the state's lock,
  // so it must not call back into the state.
  void eventReceived(const host::MethodCall& event,
                     const std::function<void(const RequestTracker::Ended&)>& onEnded = {});

  // Waits until no reply is outstanding and no request runs. Returns false when Ctrl-C came
  // first (it is consumed); with `deadline`, also false once it has passed.
  bool waitUntilIdle(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  std::vector<std::string> runningKeys() const;

 private:
  WakeSignal wake_;
  mutable std::mutex mutex_;
  RequestTracker tracker_;
  std::size_t pendingReplies_ = 0;
};

}  // namespace ostrel
