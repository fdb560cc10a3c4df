// The plugin's call handling on arbitrary method calls, sent through the real codec and engine.
// Every transfer is pointed at a loopback port that refuses connections: the input's URL becomes
// the path of http://127.0.0.1:<closed port>/, a proxy becomes that port, a save path a file in
// a private directory. Every call must be answered, every request that was taken must end with
// exactly one final event, and nothing may crash or leak.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/host/dart_endpoint.h>
#include <ostrel/host/engine.h>
#include <ostrel/host/standard_codec.h>
#include <ostrel/plugin/Diagnostics.h>
#include <ostrel/plugin/OstrelPlugin.h>
#include <ostrel/testserver/temp_directory.h>

#include "fuzz_check.h"

namespace {

using namespace std::chrono_literals;
using ostrel::host::EncodableMap;
using ostrel::host::EncodableValue;

constexpr auto kDeadline = 10s;

// A port on 127.0.0.1 that is bound but never listens, so a connection to it is refused at once
// and no other program can take it while the fuzzer runs.
int closedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_REQUIRE(fd >= 0, "a socket for the closed port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_REQUIRE(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
               "binding the closed port");
  socklen_t length = sizeof address;
  FUZZ_REQUIRE(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
               "reading the closed port");
  return ntohs(address.sin_port);
}

// One engine with the plugin registered, its Dart side, and where transfers are sent.
struct Host {
  Host() : engine(ostrel::host::Engine::make()), dart(engine), port(closedLoopbackPort()) {
    ostrel::plugin::Diagnostics::setFileDescriptor(-1);
    std::shared_ptr<ostrel::host::PluginRegistrar> registrar = engine->makeRegistrar();
    std::promise<void> registered;
    std::future<void> done = registered.get_future();
    ostrel::dispatch::mainQueue().async([registrar, &registered] {
      ostrel::plugin::OstrelPlugin::registerWithRegistrar(*registrar);
      registered.set_value();
    });
    FUZZ_REQUIRE(done.wait_for(kDeadline) == std::future_status::ready, "the plugin registers");
  }

  std::shared_ptr<ostrel::host::Engine> engine;
  ostrel::host::DartEndpoint dart;
  ostrel::fixtures::TempDirectory directory;
  int port;
};

Host& theHost() {
  static Host* const instance = new Host();
  return *instance;
}

// Points whatever the call would reach at the closed port and keeps files in the private
// directory; other arguments stay as the input gave them.
EncodableValue confined(EncodableValue arguments, const Host& where) {
  auto* map = std::get_if<EncodableMap>(&arguments);
  if (map == nullptr)
    return arguments;
  const std::string origin = "http://127.0.0.1:" + std::to_string(where.port) + "/";
  for (auto& [name, value] : *map) {
    const auto* field = std::get_if<std::string>(&name);
    if (field == nullptr)
      continue;
    const auto* text = std::get_if<std::string>(&value);
    if (*field == "url") {
      value = origin + (text != nullptr ? *text : std::string());
    } else if (*field == "proxyHost") {
      value = "127.0.0.1";
    } else if (*field == "proxyPort") {
      value = static_cast<int32_t>(where.port);
    } else if (*field == "savePath" && text != nullptr && !text->empty()) {
      value = where.directory.file("download");
    }
  }
  if (map->contains(EncodableValue("proxyHost")) || map->contains(EncodableValue("proxyPort"))) {
    (*map)[EncodableValue("proxyHost")] = "127.0.0.1";
    (*map)[EncodableValue("proxyPort")] = static_cast<int32_t>(where.port);
  }
  return arguments;
}

bool isFinalOf(const ostrel::host::ReceivedCall& event, const std::string& key) {
  if (event.method != "onComplete" && event.method != "onError")
    return false;
  const auto* map = std::get_if<EncodableMap>(&event.arguments);
  if (map == nullptr)
    return false;
  auto entry = map->find(EncodableValue("key"));
  return entry != map->end() && entry->second == EncodableValue(key);
}

// The key of a request call the plugin took, or nullopt for any other call.
std::optional<std::string> requestKey(const ostrel::host::MethodCall& call,
                                      const ostrel::host::ReplyOutcome& reply) {
  if (call.method() != "request" || reply.kind != ostrel::host::ReplyOutcome::Kind::success)
    return std::nullopt;
  const auto& map = std::get<EncodableMap>(call.arguments());
  return std::get<std::string>(map.at(EncodableValue("key")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Host& where = theHost();
  auto decoded =
      ostrel::host::StandardMethodCodec::decodeMethodCall(std::span<const uint8_t>(data, size));
  const auto* call = std::get_if<ostrel::host::MethodCall>(&decoded);
  if (call == nullptr)
    return 0;
  const ostrel::host::MethodCall sent(call->method(), confined(call->arguments(), where));

  // Each input waits for its request's end, so an event still arriving now is one too many.
  while (std::optional<ostrel::host::ReceivedCall> late = where.dart.nextCall(0ms))
    FUZZ_REQUIRE(late->method != "onComplete" && late->method != "onError",
                 "no final event after a request's final event");

  std::optional<ostrel::host::ReplyOutcome> reply = where.dart.invoke(
      ostrel::plugin::OstrelPlugin::kChannelName, sent.method(), sent.arguments(), kDeadline);
  FUZZ_REQUIRE(reply.has_value(), "every call is answered");
  const std::optional<std::string> key = requestKey(sent, *reply);
  if (!key)
    return 0;
  while (true) {
    std::optional<ostrel::host::ReceivedCall> event = where.dart.nextCall(kDeadline);
    FUZZ_REQUIRE(event.has_value(), "a request that was taken ends");
    if (isFinalOf(*event, *key))
      return 0;
  }
}
