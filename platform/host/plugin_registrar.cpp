#include <ostrel/host/plugin_registrar.h>

#include <utility>

namespace ostrel::host {

PluginRegistrar::PluginRegistrar(std::shared_ptr<BinaryMessenger> messenger)
    : messenger_(std::move(messenger)) {}

void PluginRegistrar::addMethodCallDelegate(std::shared_ptr<Plugin> delegate,
                                            MethodChannel& channel) {
  // The registrar owns the delegate; the handler in the messenger only refers to it, so a plugin
  // that holds its channel (and through it the messenger) forms no cycle.
  std::weak_ptr<Plugin> weak = delegate;
  {
    std::lock_guard lock(mutex_);
    delegates_.push_back(std::move(delegate));
  }
  channel.setMethodCallHandler([weak](const MethodCall& call, std::unique_ptr<Reply> result) {
    // Once the delegate is gone the dropped reply answers "not implemented".
    if (auto plugin = weak.lock())
      plugin->handle(call, std::move(result));
  });
}

}  // namespace ostrel::host