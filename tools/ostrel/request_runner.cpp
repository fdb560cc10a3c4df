/*
 * Runs a request through the plugin and blocks the caller until it completes, fails, is refused or
 * is interrupted. run registers the key and handler, invokes the call and then sleeps in poll;
 * receive feeds incoming events to the handler and the tracker, and reports the end through ended_
 * and the eventfd. The mutex guards the handler, the tracker and ended_. Runs must not overlap,
 * since a second one would replace the first one's handler and result.
 */
#include "request_runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "call_fields.h"
#include "host/standard_codec.h"
#include "interrupt_signal.h"

namespace ostrel {
namespace {

using host::EncodableMap;
using host::EncodableValue;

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

// Each read of an eventfd returns its count and resets it to zero, so the next read fails with
// EAGAIN and ends the loop. This relies on EFD_NONBLOCK; a blocking descriptor would hang here.
void drain(int fd) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

RequestRunner::WakeFd::WakeFd() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RequestRunner::WakeFd::~WakeFd() {
  ::close(fd);
}

RequestRunner::RequestRunner()
    : host_([this](const std::string& channel, host::ByteBuffer message) {
        receive(channel, std::move(message));
      }) {}

void RequestRunner::receive(const std::string& channel, host::ByteBuffer message) {
  if (channel != PluginHost::kChannel)
    return;
  auto decoded = host::StandardMethodCodec::decodeMethodCall(message);
  const auto* event = std::get_if<host::MethodCall>(&decoded);
  if (event == nullptr)
    return;
  std::lock_guard lock(mutex_);
  // Called with the mutex held, so once run has cleared handler_ under the same lock, no call is
  // in progress and none can follow.
  if (handler_)
    handler_(*event);
  auto ended = tracker_.onEvent(event->method(), textOf(event->arguments(), "key"),
                                textOf(event->arguments(), "error"));
  if (ended) {
    ended_ = std::move(ended);
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.fd, &one, sizeof one);
  }
}

RequestRunner::Outcome RequestRunner::run(const EncodableMap& arguments, EventHandler handler,
                                          Options options) {
  const EncodableValue argumentValue(arguments);
  const std::string key = textOf(argumentValue, "key");
  {
    // Registered before the call is invoked, because events can arrive before its reply does.
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    ended_.reset();
    tracker_.started(key);
  }
  // Removes a wake-up left over from an earlier run. If this request has already ended, its
  // wake-up is lost too, but waitForEnd looks at ended_ before it polls.
  drain(wake_.fd);
  auto reply = host_.endpoint().invoke(
      PluginHost::kChannel, "request", argumentValue,
      std::chrono::duration_cast<std::chrono::milliseconds>(kReplyDeadline));
  if (!reply || reply->kind != host::ReplyOutcome::Kind::success) {
    std::lock_guard lock(mutex_);
    tracker_.abandoned(key);
    handler_ = nullptr;
    return Outcome{Outcome::Kind::refused, describeRefusal(reply)};
  }

  bool interrupted = false;
  bool ended = waitForEnd(std::nullopt, options.interruptible, interrupted);
  if (interrupted) {
    cancel(key);
    // The second wait no longer watches for Ctrl-C and leaves interrupted true, so the outcome is
    // interrupted even if the request ends within the grace period.
    ended = waitForEnd(std::chrono::steady_clock::now() + options.cancelGrace, false, interrupted);
  }
  std::lock_guard lock(mutex_);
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
  host_.endpoint().invokeAsync(PluginHost::kChannel, "cancel", EncodableMap{{"key", key}},
                               [](host::ReplyOutcome) {});
}

// Waits for the wake-up that `receive` gives when the request ends, for Ctrl-C when asked, and
// until `deadline` when one is given. True when the request ended.
bool RequestRunner::waitForEnd(std::optional<std::chrono::steady_clock::time_point> deadline,
                               bool watchInterrupt, bool& interrupted) {
  pollfd fds[2] = {{wake_.fd, POLLIN, 0}, {InterruptSignal::fd(), POLLIN, 0}};
  // A negative interrupt descriptor leaves only the eventfd to poll.
  const nfds_t count = watchInterrupt && fds[1].fd >= 0 ? 2 : 1;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ended_)
        return true;
    }
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait rather than polling
      // with a zero timeout.
      if (left.count() <= 0)
        return false;
      timeout = static_cast<int>(left.count());
    }
    if (::poll(fds, count, timeout) < 0 && errno != EINTR)
      return false;
    if (fds[0].revents & POLLIN)
      drain(wake_.fd);
    if (count == 2 && (fds[1].revents & POLLIN)) {
      InterruptSignal::consume();
      interrupted = true;
      return false;
    }
  }
}

}  // namespace ostrel
