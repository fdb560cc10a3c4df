/*
 * Makes a blocking call out of a request whose events arrive on another thread. `run` sets up the
 * shared state, sends the call, checks the reply and then sleeps; `receive` passes events to the
 * handler, records the end and wakes it. The handler, the tracker and the recorded end are shared
 * between the two threads and guarded by `mutex_`.
 */
#include "commands/request_runner.h"

#include <ostrel/host/standard_codec.h>
#include <ostrel/plugin/ChannelProtocol.h>
#include "embedding/call_fields.h"

namespace ostrel {

namespace protocol = plugin::protocol;

namespace {

using host::EncodableMap;
using host::EncodableValue;

// Bounds only the wait for the plugin's reply to the call, not the transfer that follows.
constexpr std::chrono::seconds kReplyDeadline{30};

std::string describeRefusal(const std::optional<host::ReplyOutcome>& reply) {
  if (!reply)
    return "the plugin did not answer the request call";
  if (reply->kind == host::ReplyOutcome::Kind::notImplemented) {
    return "the plugin does not implement the request call";
  }
  return "the plugin refused the request: " + reply->errorCode +
         (reply->errorMessage ? " " + *reply->errorMessage : std::string());
}

}  // namespace

// Members are built in declaration order, so the mutex and tracker exist before `host_` can
// deliver a message.
RequestRunner::RequestRunner()
    : host_([this](const std::string& channel, host::EncodedMessage message) {
        receive(channel, std::move(message));
      }) {}

void RequestRunner::receive(const std::string& channel, host::EncodedMessage message) {
  if (channel != PluginHost::kChannel)
    return;
  auto decoded = host::StandardMethodCodec::decodeSegmentedMethodCall(std::move(message));
  const auto* event = std::get_if<host::MethodCall>(&decoded);
  if (event == nullptr)
    return;
  // Held while the handler runs, so a handler must not call `run`; it may call `cancel`, which
  // takes no lock.
  std::lock_guard lock(mutex_);
  if (handler_)
    handler_(*event);
  auto ended = tracker_.onEvent(*event);
  if (ended) {
    ended_ = std::move(ended);
    wake_.notify();
  }
}

RequestRunner::Outcome RequestRunner::run(const EncodableMap& arguments, EventHandler handler,
                                          Options options) {
  const EncodableValue argumentValue(arguments);
  const std::string key = textOf(argumentValue, protocol::arg::kKey);
  {
    // Set up before the call goes out, because events may come before `invoke` returns. The lock
    // is released first, or `receive` would block on it.
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    ended_.reset();
    tracker_.started(key);
  }
  // Drops a wake-up left from an earlier run; clearing after the call could lose this request's
  // own.
  wake_.clear();
  auto reply = host_.endpoint().invoke(
      PluginHost::kChannel, protocol::kRequest, argumentValue,
      std::chrono::duration_cast<std::chrono::milliseconds>(kReplyDeadline));
  if (!reply || reply->kind != host::ReplyOutcome::Kind::success) {
    std::lock_guard lock(mutex_);
    tracker_.abandoned(key);
    handler_ = nullptr;
    return Outcome{Outcome::Kind::refused, describeRefusal(reply)};
  }

  bool interrupted = false;
  bool ended = waitForEnd(std::nullopt, options.interruptible, interrupted);
  // The second wait ignores further Ctrl-C and leaves `interrupted` true, so the outcome is
  // interrupted even if the request ends well within the grace time.
  if (interrupted) {
    cancel(key);
    ended = waitForEnd(std::chrono::steady_clock::now() + options.cancelGrace, false, interrupted);
  }
  std::lock_guard lock(mutex_);
  // The handler may refer to the caller's locals, so it must be gone before `run` returns; later
  // events then find none.
  handler_ = nullptr;
  if (interrupted)
    return Outcome{Outcome::Kind::interrupted, {}};
  if (!ended || !ended_)
    return Outcome{Outcome::Kind::refused, "the request never ended"};
  if (ended_->succeeded)
    return Outcome{Outcome::Kind::completed, {}};
  return Outcome{Outcome::Kind::failed, ended_->error};
}

void RequestRunner::cancel(const std::string& key) {
  host_.endpoint().invokeAsync(PluginHost::kChannel, protocol::kCancel,
                               EncodableMap{{protocol::arg::kKey, key}}, [](host::ReplyOutcome) {});
}

// Waits for the wake-up that `receive` gives when the request ends, for Ctrl-C when asked, and
// until `deadline` when one is given. True when the request ended; Ctrl-C sets `interrupted`.
bool RequestRunner::waitForEnd(std::optional<std::chrono::steady_clock::time_point> deadline,
                               bool watchInterrupt, bool& interrupted) {
  // Takes the mutex itself, so `waitForEnd` must be called without it.
  const auto ended = [this] {
    std::lock_guard lock(mutex_);
    return ended_.has_value();
  };
  const auto result = wake_.waitUntil(ended, deadline, watchInterrupt);
  if (result == WakeSignal::Result::interrupted)
    interrupted = true;
  return result == WakeSignal::Result::ready;
}

}  // namespace ostrel
