// embed URL: registers the ostrel plugin on an engine of its own, asks it for URL as the Dart
// side would, writes the body to standard output and exits 0 when the request completes (1 with
// the plugin's error text on standard error otherwise, 2 for bad usage).
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/host/dart_endpoint.h>
#include <ostrel/host/encodable_value.h>
#include <ostrel/host/engine.h>
#include <ostrel/plugin/OstrelPlugin.h>

namespace {

using ostrel::host::EncodableMap;
using ostrel::host::EncodableValue;

constexpr std::chrono::seconds kDeadline{30};

const EncodableValue* field(const EncodableValue& arguments, const char* name) {
  const auto* map = std::get_if<EncodableMap>(&arguments);
  if (map == nullptr)
    return nullptr;
  auto found = map->find(EncodableValue(std::string(name)));
  return found == map->end() ? nullptr : &found->second;
}

// Registration belongs on the platform thread, as an engine does it.
void registerPlugin(ostrel::host::Engine& engine) {
  auto registrar = engine.makeRegistrar();
  std::promise<void> registered;
  ostrel::dispatch::mainQueue().async([&] {
    ostrel::plugin::OstrelPlugin::registerWithRegistrar(*registrar);
    registered.set_value();
  });
  registered.get_future().wait();
}

// Follows the request's events until its final one; true when it completed.
bool followRequest(ostrel::host::DartEndpoint& dart) {
  while (auto call = dart.nextCall(kDeadline)) {
    if (call->method == "onData") {
      if (const auto* data = field(call->arguments, "data")) {
        const auto& bytes = std::get<std::vector<uint8_t>>(*data);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
      }
    } else if (call->method == "onComplete") {
      return true;
    } else if (call->method == "onError") {
      const auto* error = field(call->arguments, "error");
      const auto* text = error ? std::get_if<std::string>(error) : nullptr;
      std::fprintf(stderr, "embed: %s\n", text ? text->c_str() : "the request failed");
      return false;
    }
  }
  std::fprintf(stderr, "embed: no final event within %lld s\n",
               static_cast<long long>(kDeadline.count()));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: embed URL\n");
    return 2;
  }
  auto engine = ostrel::host::Engine::make();
  ostrel::host::DartEndpoint dart(engine);
  registerPlugin(*engine);

  const EncodableMap arguments{{"key", "embed"}, {"url", std::string(argv[1])}, {"method", "GET"}};
  auto reply = dart.invoke(ostrel::plugin::OstrelPlugin::kChannelName, "request", arguments,
                           std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
  bool completed = false;
  if (!reply || reply->kind != ostrel::host::ReplyOutcome::Kind::success)
    std::fprintf(stderr, "embed: the plugin did not take the request\n");
  else
    completed = followRequest(dart);
  engine->shutdown();
  return completed ? 0 : 1;
}
