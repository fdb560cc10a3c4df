#pragma once

#include <memory>

#include "host/method_call.h"
#include "host/plugin_registrar.h"
#include "host/reply.h"

// The plugin's entry point: registering it on a registrar makes it the receiver of the
// "ostrel_plugin" channel's calls and the channel its events go out on.
//
// Threads: everything here runs on the platform thread.
class OstrelPlugin : public host::Plugin {
 public:
  // Stands for the platform's `register`, a C++ keyword. The newest registration's channel is
  // the one events go out on.
  static void registerWithRegistrar(host::PluginRegistrar& registrar);

  void handle(const host::MethodCall& call, std::unique_ptr<host::Reply> result) override;
};
