#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ostrel/host/standard_codec.h>

// What a benchmark writes to `ostrel serve --binary` to start a request.
namespace ostrel::bench {

// A binary frame calling "request" for a GET of `url` under `key`.
inline std::vector<uint8_t> requestFrame(const std::string& key, const std::string& url) {
  using host::EncodableMap;
  const auto message = host::StandardMethodCodec::encodeMethodCall(
      host::MethodCall("request", EncodableMap{{"key", key}, {"url", url}, {"method", "GET"}}));
  const std::string channel = "ostrel_plugin";
  std::vector<uint8_t> frame{1, 0, 0, 0, 0};
  auto putU32 = [&frame](std::size_t v) {
    for (int s = 0; s < 32; s += 8)
      frame.push_back(static_cast<uint8_t>(v >> s));
  };
  putU32(channel.size());
  frame.insert(frame.end(), channel.begin(), channel.end());
  putU32(message.size());
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

}  // namespace ostrel::bench
