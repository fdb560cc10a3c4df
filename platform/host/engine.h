#pragma once

#include <functional>
#include <memory>
#include <string>

#include <ostrel/host/binary_messenger.h>
#include <ostrel/host/plugin_registrar.h>

namespace ostrel::host {

// The engine: the host side's messenger, its registrars, and the door to the Dart side. All
// engines of a process run on the one platform thread (dispatch::mainQueue()).
//
// Threads: `registrar`, `shutdown` and the Dart-side calls may be made from any thread except
// where noted; everything they cause runs on the platform thread.
// Ownership: created by `make`, held by shared_ptr; it owns its messenger and its registrars.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Receives each message that the host sends towards Dart, on the platform thread, in order.
  // `reply` (empty when the sender wants none) takes Dart's encoded answer. The message keeps
  // its segments: bodies arrive by reference.
  using DartReceiver =
      std::function<void(const std::string& channel, EncodedMessage message, BinaryReply reply)>;

  static std::shared_ptr<Engine> make();
  virtual ~Engine() = default;

  // The host-side messenger that plugins use.
  virtual std::shared_ptr<BinaryMessenger> messenger() const = 0;

  // A new registrar on this engine's messenger; the engine keeps it for its whole life. Several
  // registrars may be attached.
  virtual std::shared_ptr<PluginRegistrar> makeRegistrar() = 0;

  // From Dart: delivers `message` to the host handler of `channel` on the platform thread.
  // `onReply` gets the reply envelope (empty for not implemented) on the platform thread.
  virtual void sendFromDart(const std::string& channel, ByteBuffer message,
                            BinaryReply onReply) = 0;

  // Where host-to-Dart messages go; an empty receiver removes it. Until one is set they are
  // dropped (a sender that wants a reply gets "not implemented"). Called off the platform thread,
  // it returns once the previous receiver can no longer be called.
  virtual void setDartReceiver(DartReceiver receiver) = 0;

  // Stops delivering in both directions and lets go of every handler. Called off the platform
  // thread it also waits until work already on the platform thread for this engine has run; on
  // the platform thread nothing else can be running, so it returns at once. Idempotent.
  virtual void shutdown() = 0;
};

}  // namespace ostrel::host