#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <ostrel/host/encodable_value.h>
#include <ostrel/host/method_call.h>
#include "embedding/plugin_host.h"
#include "embedding/wake_signal.h"
#include "serve/request_tracker.h"

namespace ostrel {

// Runs one request at a time through the embedded plugin and waits for its end: the way `get`,
// `download` and the demo use the plugin. Each event of the running request is decoded and
// handed to the run's handler on the platform thread before the end is decided, so by the time
// `run` returns, the handler has seen every event of the request.
//
// Threads: `run` on one thread at a time, never the platform thread. `cancel` from any thread.
class RequestRunner {
 public:
  using EventHandler = std::function<void(const host::MethodCall& event)>;

  struct Outcome {
    enum class Kind { completed, failed, interrupted, refused };
    Kind kind = Kind::refused;
    std::string error;  // for failed: the event's "error"; for refused: what the reply said
  };

  struct Options {
    // Watch for Ctrl-C: it cancels the request through "cancel", and `run` reports interrupted
    // once the request has ended or `cancelGrace` has passed.
    bool interruptible = false;
    std::chrono::milliseconds cancelGrace{5000};
  };

  RequestRunner();

  // Sends "request" with `arguments` (which carry "key") and waits for the request's final event.
  Outcome run(const host::EncodableMap& arguments, EventHandler handler, Options options);
  Outcome run(const host::EncodableMap& arguments, EventHandler handler) {
    return run(arguments, std::move(handler), Options{});
  }

  // Sends "cancel" for `key` without waiting for its reply.
  void cancel(const std::string& key);

 private:
  void receive(const std::string& channel, host::EncodedMessage message);
  bool waitForEnd(std::optional<std::chrono::steady_clock::time_point> deadline,
                  bool watchInterrupt, bool& interrupted);

  // Gone only after `host_` has stopped, so a late event never wakes a closed descriptor.
  WakeSignal wake_;
  std::mutex mutex_;
  EventHandler handler_;
  RequestTracker tracker_;
  std::optional<RequestTracker::Ended> ended_;
  PluginHost host_;  // last: it stops delivering to `receive` before the rest goes
};

}  // namespace ostrel
