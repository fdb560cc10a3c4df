/*
 * Registers the plugin on the main queue and blocks until that has happened, so constructing a
 * host on that queue's own thread would wait forever.
 */
#include "embedding/plugin_host.h"

#include <future>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/plugin/OstrelPlugin.h>

namespace ostrel {

PluginHost::PluginHost(MessageReceiver onMessage) : engine_(host::Engine::make()) {
  endpoint_ = std::make_unique<host::DartEndpoint>(engine_, std::move(onMessage));
  // Registration belongs on the platform thread, as an engine does it.
  auto registrar = engine_->makeRegistrar();
  std::promise<void> registered;
  dispatch::mainQueue().async([&registrar, &registered] {
    plugin::OstrelPlugin::registerWithRegistrar(*registrar);
    registered.set_value();
  });
  registered.get_future().wait();
}

PluginHost::~PluginHost() {
  // The engine is stopped while the endpoint made from it still exists.
  engine_->shutdown();
  endpoint_.reset();
}

}  // namespace ostrel
