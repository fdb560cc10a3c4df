#include "serve/serve_session.h"

#include <ostrel/plugin/ChannelProtocol.h>
#include <chrono>
#include <utility>

namespace ostrel {

namespace protocol = plugin::protocol;

ServeSession::ServeSession(int out, PluginHost::MessageReceiver onMessage)
    : output_(out), host_(std::move(onMessage)) {}

int ServeSession::run(const std::function<int()>& serveInput) {
  const int exitCode = serveInput();
  output_.drain();
  return exitCode;
}

int ServeSession::finish(int exitCode) {
  return state_.waitUntilIdle() ? exitCode : interrupt();
}

int ServeSession::interrupt() {
  for (const auto& key : state_.runningKeys()) {
    endpoint().invokeAsync(PluginHost::kChannel, protocol::kCancel,
                           host::EncodableMap{{protocol::arg::kKey, key}},
                           [](host::ReplyOutcome) {});
  }
  state_.waitUntilIdle(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 130;
}

}  // namespace ostrel
