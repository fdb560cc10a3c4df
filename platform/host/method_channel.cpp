/*
 * Carries method calls across one named channel in both directions. An outbound call passes the
 * thread check, is encoded and then goes to the messenger; if either step fails, it is not sent.
 * Inbound bytes are decoded into a call and handed to the installed handler with a Reply, whose
 * outcome is encoded for the messenger's reply callback.
 */
#include <ostrel/host/method_channel.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/host/standard_codec.h>

namespace ostrel::host {
namespace {

// Invoking off the platform thread is a programming error: loud in debug builds, survivable in
// release builds.
void reportOffPlatformThread(const std::string& channel, const std::string& method) {
#ifndef NDEBUG
  constexpr const char* consequence = "aborting";
#else
  constexpr const char* consequence = "the call is dropped";
#endif
  std::fprintf(stderr,
               "host::MethodChannel: invokeMethod(\"%s\") on channel \"%s\" off the platform "
               "thread; %s\n",
               method.c_str(), channel.c_str(), consequence);
#ifndef NDEBUG
  std::abort();
#endif
}

BinaryMessageHandler decodingHandler(std::string channel, MethodCallHandler handler) {
  return [channel = std::move(channel), handler = std::move(handler)](ByteBuffer message,
                                                                      BinaryReply reply) {
    auto decoded = StandardMethodCodec::decodeMethodCall(message);
    if (const auto* error = std::get_if<CodecError>(&decoded)) {
      std::fprintf(stderr, "host::MethodChannel: malformed call on channel \"%s\": %s\n",
                   channel.c_str(), error->describe().c_str());
      reply(StandardMethodCodec::encodeErrorEnvelope("malformed_call", error->describe(), {}));
      return;
    }
    // If the handler drops this Reply unanswered, its destructor supplies a not-implemented
    // outcome, which encodes to an empty buffer.
    auto result = std::make_unique<Reply>([reply = std::move(reply)](ReplyOutcome outcome) {
      reply(StandardMethodCodec::encodeReply(outcome));
    });
    // The call is a reference into the local `decoded`, so a handler that answers later must copy
    // what it needs before returning.
    handler(std::get<MethodCall>(decoded), std::move(result));
  };
}

}  // namespace

MethodChannel::MethodChannel(std::shared_ptr<BinaryMessenger> messenger, std::string name)
    : messenger_(std::move(messenger)), name_(std::move(name)) {}

void MethodChannel::invokeMethod(const std::string& method, const EncodableValue& arguments) {
  send(method, [&] { return StandardMethodCodec::encodeMethodCall(method, arguments); });
}

void MethodChannel::invokeMethod(const std::string& method, EncodableValue&& arguments) {
  // The encoder runs only after the thread check, so a call dropped there leaves `arguments`
  // intact, while one that fails to encode has already given them up.
  send(method, [&] {
    return StandardMethodCodec::encodeSegmentedMethodCall(method, std::move(arguments));
  });
}

template <class Encode>
void MethodChannel::send(const std::string& method, Encode encode) {
  if (!dispatch::isPlatformThread()) {
    reportOffPlatformThread(name_, method);
    return;
  }
  EncodedMessage message;
  try {
    message = encode();
  } catch (const UnencodableValue& error) {
    std::fprintf(stderr,
                 "host::MethodChannel: \"%s\" on channel \"%s\" cannot be encoded and is not sent: "
                 "%s\n",
                 method.c_str(), name_.c_str(), error.what());
    return;
  }
  messenger_->send(name_, std::move(message));
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  // Removal needs a truly empty function: wrapping an empty handler would install a non-empty one
  // that throws on the first well-formed call.
  messenger_->setMessageHandler(
      name_, handler ? decodingHandler(name_, std::move(handler)) : BinaryMessageHandler());
}

}  // namespace ostrel::host
