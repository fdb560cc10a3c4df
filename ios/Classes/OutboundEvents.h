#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ostrel/host/encodable_value.h>
#include <ostrel/net/url_response.h>
#include "ChannelProtocol.h"

namespace ostrel::plugin {

// The events the plugin invokes towards the Dart side on its channel (named in
// ChannelProtocol.h), and how they are sent. Every event's argument map carries the request key
// under "key".

// Sends the event through the channel registered last, or drops it when none is registered yet.
// Platform thread only.
void deliverEvent(const std::string& name, host::EncodableMap arguments);

// Hands the finished event to the platform thread for delivery and returns without waiting.
// Events posted from one thread are delivered in the order posted. Any thread.
void postEvent(std::string name, host::EncodableMap arguments);

// "onResponse": "statusCode" (integer) and "header" (string map) for an HTTP response, and
// "total" (integer) for every response.
host::EncodableMap responseArguments(const std::string& key, const net::URLResponse& response,
                                     int64_t total);
// "onData": "total" (integer) and "data", the bytes of this chunk only.
host::EncodableMap dataArguments(const std::string& key, int64_t total, std::vector<uint8_t> chunk);
// "onDownload": "loaded" and "total", both floating point.
host::EncodableMap downloadArguments(const std::string& key, int64_t loaded, int64_t total);
// "onComplete": the key alone.
host::EncodableMap completeArguments(const std::string& key);
// "onError": "error", a human-readable text.
host::EncodableMap errorArguments(const std::string& key, std::string error);

}  // namespace ostrel::plugin
