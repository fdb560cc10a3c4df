#include "serve/serve_state.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <ostrel/plugin/ChannelProtocol.h>
#include "embedding/call_fields.h"
#include "embedding/plugin_host.h"
#include "terminal/interrupt_signal.h"

namespace ostrel {

namespace protocol = plugin::protocol;

namespace {

constexpr std::size_t kReadSize = 256 * 1024;

}  // namespace

std::optional<ServeState::Tracked> ServeState::callSending(const std::string& channel,
                                                           const host::MethodCall* call) {
  std::optional<Tracked> tracked;
  if (channel == PluginHost::kChannel && call && call->method() == protocol::kRequest &&
      !protocol::argumentsRefusal(call->method(), call->arguments())) {
    tracked = Tracked{textOf(call->arguments(), protocol::arg::kKey)};
  }
  std::lock_guard lock(mutex_);
  ++pendingReplies_;
  if (tracked)
    tracker_.started(tracked->key);
  return tracked;
}

void ServeState::replyReceived(const std::optional<Tracked>& tracked, bool accepted) {
  {
    std::lock_guard lock(mutex_);
    --pendingReplies_;
    if (tracked && !accepted)
      tracker_.abandoned(tracked->key);
  }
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

InputStatus readInput(int fd, std::vector<uint8_t>& buffer) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {InterruptSignal::fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR)
        continue;
      return InputStatus::end;
    }
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
      InterruptSignal::consume();
      return InputStatus::interrupted;
    }
    if (fds[0].revents == 0)
      continue;
    buffer.resize(kReadSize);
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (got <= 0)
      return InputStatus::end;
    buffer.resize(static_cast<std::size_t>(got));
    return InputStatus::data;
  }
}

}  // namespace ostrel
