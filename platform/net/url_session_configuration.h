#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include <ostrel/net/url_request.h>

namespace net {

// Keys of the connection proxy dictionary.
inline constexpr const char* kCFNetworkProxiesHTTPEnable = "HTTPEnable";
inline constexpr const char* kCFNetworkProxiesHTTPProxy = "HTTPProxy";
inline constexpr const char* kCFNetworkProxiesHTTPPort = "HTTPPort";
inline constexpr const char* kCFStreamPropertyHTTPSProxyHost = "HTTPSProxy";
inline constexpr const char* kCFStreamPropertyHTTPSProxyPort = "HTTPSPort";

using ProxyValue = std::variant<int64_t, std::string>;
using ProxyDictionary = std::map<std::string, ProxyValue>;

// How a session's tasks load: cache policy, proxies, timeouts. A value type: a session keeps its
// own copy, so changing a configuration after making a session changes nothing for it.
class URLSessionConfiguration {
 public:
  // A fresh default configuration: protocol cache policy, no proxy (the environment's proxy
  // variables are ignored), request timeout 60 s, resource timeout 7 days.
  static URLSessionConfiguration defaultSessionConfiguration();

  CachePolicy requestCachePolicy() const { return requestCachePolicy_; }
  void setRequestCachePolicy(CachePolicy policy) { requestCachePolicy_ = policy; }

  // HTTP proxy: HTTPEnable (non-zero), HTTPProxy, HTTPPort. HTTPS proxy (CONNECT tunnel):
  // HTTPSProxy, HTTPSPort. Empty means direct connections.
  const ProxyDictionary& connectionProxyDictionary() const { return proxies_; }
  void setConnectionProxyDictionary(ProxyDictionary proxies) { proxies_ = std::move(proxies); }

  // Longest wait for further data, in seconds; the timer restarts whenever data arrives.
  double timeoutIntervalForRequest() const { return requestTimeout_; }
  void setTimeoutIntervalForRequest(double seconds) { requestTimeout_ = seconds; }

  // Longest time for the whole transfer, in seconds.
  double timeoutIntervalForResource() const { return resourceTimeout_; }
  void setTimeoutIntervalForResource(double seconds) { resourceTimeout_ = seconds; }

 private:
  URLSessionConfiguration() = default;
  CachePolicy requestCachePolicy_ = CachePolicy::useProtocolCachePolicy;
  ProxyDictionary proxies_;
  double requestTimeout_ = 60.0;
  double resourceTimeout_ = 7 * 24 * 3600.0;
};

}  // namespace net
