#pragma once

#include <memory>

#include <ostrel/host/method_call.h>
#include <ostrel/host/plugin_registrar.h>
#include <ostrel/host/reply.h>
#include "ChannelProtocol.h"

namespace ostrel::plugin {

// The plugin's entry point: registering it on a registrar makes it the receiver of the
// "ostrel_plugin" channel's calls and the channel its events go out on.
//
// Threads: everything here runs on the platform thread.
class OstrelPlugin : public host::Plugin {
 public:
  // The channel the plugin serves and sends its events on.
  static constexpr const char* kChannelName = protocol::kName;

  // Stands for the platform's `register`, a C++ keyword. The newest registration's channel is
  // the one events go out on.
  static void registerWithRegistrar(host::PluginRegistrar& registrar);

  void handle(const host::MethodCall& call, std::unique_ptr<host::Reply> result) override;
};

}  // namespace ostrel::plugin
