#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <ostrel/host/encodable_value.h>
#include <ostrel/host/engine.h>
#include <ostrel/host/reply.h>

namespace ostrel::host {

// A method call that the host invoked towards Dart, decoded.
struct ReceivedCall {
  std::string channel;
  std::string method;
  EncodableValue arguments;
};

// The Dart side of an engine, for tests and the command-line host. It sends method calls through
// the standard method codec and the engine, and receives what the host invokes towards it.
//
// Two ways to receive: by default every host-to-Dart call is decoded and queued for `nextCall`;
// with a raw receiver, the encoded messages are handed over as they arrive instead (no queue).
// An endpoint is the engine's Dart receiver from construction to destruction: one endpoint per
// engine at a time. Host messages that want an answer get "not implemented".
//
// Threads: `invoke` blocks and must not be called on the platform thread (its reply could never
// arrive there; it logs and returns nullopt at once); `invokeAsync` and `nextCall` may be called
// from any thread (callbacks run on the platform thread). Construction and destruction wait,
// off the platform thread, until the engine no longer calls the previous receiver.
class DartEndpoint {
 public:
  // Gets each message as the engine carries it, bodies by reference.
  using RawReceiver = std::function<void(const std::string& channel, EncodedMessage message)>;

  explicit DartEndpoint(std::shared_ptr<Engine> engine);
  DartEndpoint(std::shared_ptr<Engine> engine, RawReceiver raw);
  ~DartEndpoint();

  // Sends a method call and waits for its decoded reply; nullopt when `deadline` passes first.
  // A reply envelope that does not decode comes back as the error "malformed_reply".
  std::optional<ReplyOutcome> invoke(const std::string& channel, const std::string& method,
                                     const EncodableValue& arguments,
                                     std::chrono::milliseconds deadline);

  void invokeAsync(const std::string& channel, const std::string& method,
                   const EncodableValue& arguments, std::function<void(ReplyOutcome)> onReply);

  // Sends an already encoded method call; `onReply` gets the raw reply envelope.
  void sendRaw(const std::string& channel, ByteBuffer message, BinaryReply onReply);

  // The next host-to-Dart call, in arrival order; nullopt when `deadline` passes first.
  std::optional<ReceivedCall> nextCall(std::chrono::milliseconds deadline);

 private:
  struct Inbox;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace ostrel::host