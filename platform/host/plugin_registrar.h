#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <ostrel/host/binary_messenger.h>
#include <ostrel/host/method_call.h>
#include <ostrel/host/method_channel.h>
#include <ostrel/host/reply.h>

namespace ostrel::host {

// A plugin instance that can serve a method channel's inbound calls.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void handle(const MethodCall& call, std::unique_ptr<Reply> result) = 0;
};

// What an engine hands a plugin when it attaches it: the engine's messenger and a way to become
// the receiver of a channel's calls.
//
// Threads: used on the platform thread. Ownership: keeps every delegate it was given alive for
// as long as the registrar lives (the engine holds its registrars).
class PluginRegistrar {
 public:
  explicit PluginRegistrar(std::shared_ptr<BinaryMessenger> messenger);

  std::shared_ptr<BinaryMessenger> messenger() const { return messenger_; }

  // From now on, each inbound call on `channel` reaches `delegate->handle`.
  void addMethodCallDelegate(std::shared_ptr<Plugin> delegate, MethodChannel& channel);

 private:
  std::shared_ptr<BinaryMessenger> messenger_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Plugin>> delegates_;
};

}  // namespace ostrel::host