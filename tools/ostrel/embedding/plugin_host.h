#pragma once

#include <functional>
#include <memory>
#include <string>

#include <ostrel/host/binary_messenger.h>
#include <ostrel/host/dart_endpoint.h>
#include <ostrel/host/engine.h>
#include <ostrel/plugin/OstrelPlugin.h>

namespace ostrel {

// The plugin embedded the way an engine embeds it: an engine, a registrar, OstrelPlugin
// registered on it, and the Dart side of that engine, which is this process.
//
// Every message the plugin sends towards Dart reaches `onMessage` still encoded, on the platform
// thread, in order; nothing is queued in between, so a slow `onMessage` slows the plugin down
// instead of filling memory.
// Threads: construct and destroy off the platform thread; `endpoint` from any thread.
class PluginHost {
 public:
  using MessageReceiver =
      std::function<void(const std::string& channel, host::EncodedMessage message)>;

  static constexpr const char* kChannel = plugin::OstrelPlugin::kChannelName;

  explicit PluginHost(MessageReceiver onMessage);
  // Stops the engine; messages still on their way are dropped.
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  host::DartEndpoint& endpoint() { return *endpoint_; }

 private:
  std::shared_ptr<host::Engine> engine_;
  std::unique_ptr<host::DartEndpoint> endpoint_;
};

}  // namespace ostrel
