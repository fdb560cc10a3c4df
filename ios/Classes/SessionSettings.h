#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <ostrel/net/url_session_configuration.h>

namespace ostrel::plugin {

// The configuration of one request's URL session: a fresh default configuration that ignores
// locally cached responses, goes through the caller's proxy when a proxy host is given (both
// HTTP and HTTPS, on `proxyPort` or else 80 and 443), and waits `connectTimeout` seconds for
// further data and `receiveTimeout` seconds for the whole transfer (120 s each unless given and
// greater than 0).
//
// Threads: any; pure.
net::URLSessionConfiguration makeSessionConfiguration(const std::optional<std::string>& proxyHost,
                                                      std::optional<int64_t> proxyPort,
                                                      std::optional<double> connectTimeout,
                                                      std::optional<double> receiveTimeout);

}  // namespace ostrel::plugin
