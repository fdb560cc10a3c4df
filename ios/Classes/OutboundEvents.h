#pragma once

#include <cstddef>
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

// Body bytes of "onData" events posted and not yet delivered beyond which a poster off the
// platform thread waits (one event larger than that goes alone). The flow-control window of a
// transfer ends where its delegate returns, with the event posted; this bounds what a slow Dart
// side leaves waiting on the platform thread.
inline constexpr std::size_t kPendingBodyLimit = std::size_t{16} << 20;

// Hands the finished event to the platform thread for delivery. Returns without waiting, unless
// it carries body and more than kPendingBodyLimit is pending already; posted from the platform
// thread itself, or from a task's last callbacks that an I/O loop runs (they carry only the body
// the task held already), it never waits. Events posted from one thread are delivered in the order
// posted. Any thread.
void postEvent(std::string name, host::EncodableMap arguments);

// Posters waiting for pending body to be delivered right now; for diagnostics and tests.
std::size_t postersWaitingForBody();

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
