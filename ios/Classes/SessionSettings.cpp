/*
 * Turns the caller's optional proxy and timeout values into a URL session configuration, replacing
 * absent or unusable ones with defaults instead of reporting an error.
 */
#include "SessionSettings.h"

namespace ostrel::plugin {

namespace {

constexpr double kDefaultTimeoutSeconds = 120.0;

// A NaN fails the comparison and so takes the default too.
double timeoutOrDefault(std::optional<double> seconds) {
  // The presence test must come before the dereference. 0 and -5 give 120, while 0.5 is kept.
  return seconds && *seconds > 0 ? *seconds : kDefaultTimeoutSeconds;
}

net::ProxyDictionary proxyDictionary(const std::string& host, std::optional<int64_t> port) {
  return {
      {net::kCFNetworkProxiesHTTPEnable, int64_t{1}},
      {net::kCFNetworkProxiesHTTPProxy, host},
      {net::kCFNetworkProxiesHTTPPort, port.value_or(80)},
      {net::kCFStreamPropertyHTTPSProxyHost, host},
      {net::kCFStreamPropertyHTTPSProxyPort, port.value_or(443)},
  };
}

}  // namespace

net::URLSessionConfiguration makeSessionConfiguration(const std::optional<std::string>& proxyHost,
                                                      std::optional<int64_t> proxyPort,
                                                      std::optional<double> connectTimeout,
                                                      std::optional<double> receiveTimeout) {
  auto configuration = net::URLSessionConfiguration::defaultSessionConfiguration();
  configuration.setRequestCachePolicy(net::CachePolicy::reloadIgnoringLocalCacheData);
  // An empty host counts as none, so a port given without a host has no effect.
  if (proxyHost && !proxyHost->empty()) {
    configuration.setConnectionProxyDictionary(proxyDictionary(*proxyHost, proxyPort));
  }
  // The two limits run independently: with 10 and no receive timeout, a transfer never idle for 10
  // s still ends at 120 s.
  configuration.setTimeoutIntervalForRequest(timeoutOrDefault(connectTimeout));
  configuration.setTimeoutIntervalForResource(timeoutOrDefault(receiveTimeout));
  return configuration;
}

}  // namespace ostrel::plugin
