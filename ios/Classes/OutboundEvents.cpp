#include "OutboundEvents.h"

#include <memory>
#include <utility>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/host/method_channel.h>
#include "OstrelPluginImpl.h"

namespace ostrel::plugin {

namespace arg = protocol::arg;

void deliverEvent(const std::string& name, host::EncodableMap arguments) {
  const std::shared_ptr<host::MethodChannel>& channel = OstrelPluginImpl::channel();
  if (!channel)
    return;
  channel->invokeMethod(name, host::EncodableValue(std::move(arguments)));
}

void postEvent(std::string name, host::EncodableMap arguments) {
  dispatch::mainQueue().async([name = std::move(name), arguments = std::move(arguments)]() mutable {
    deliverEvent(name, std::move(arguments));
  });
}

host::EncodableMap responseArguments(const std::string& key, const net::URLResponse& response,
                                     int64_t total) {
  host::EncodableMap arguments{{arg::kKey, key}, {arg::kTotal, total}};
  if (const auto* http = dynamic_cast<const net::HTTPURLResponse*>(&response)) {
    host::EncodableMap header;
    for (const auto& [name, value] : http->allHeaderFields())
      header[name] = value;
    arguments[arg::kStatusCode] = int64_t{http->statusCode()};
    arguments[arg::kHeader] = std::move(header);
  }
  return arguments;
}

host::EncodableMap dataArguments(const std::string& key, int64_t total,
                                 std::vector<uint8_t> chunk) {
  // Not an initializer list: that would copy the chunk, and every body byte passes here.
  host::EncodableMap arguments{{arg::kKey, key}, {arg::kTotal, total}};
  arguments.emplace(arg::kData, std::move(chunk));
  return arguments;
}

host::EncodableMap downloadArguments(const std::string& key, int64_t loaded, int64_t total) {
  return {{arg::kKey, key},
          {arg::kLoaded, static_cast<double>(loaded)},
          {arg::kTotal, static_cast<double>(total)}};
}

host::EncodableMap completeArguments(const std::string& key) {
  return {{arg::kKey, key}};
}

host::EncodableMap errorArguments(const std::string& key, std::string error) {
  return {{arg::kKey, key}, {arg::kError, std::move(error)}};
}

}  // namespace ostrel::plugin
