#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include <ostrel/net/cookies/http_cookie_storage.h>
#include <ostrel/net/resumption/partial_download_store.h>
#include <ostrel/net/url_request.h>

namespace ostrel::net {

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
  // variables are ignored), request timeout 60 s, resource timeout 7 days, cookies kept in the
  // process's shared store, interrupted downloads resumed, partial downloads left in the
  // process's shared store (which keeps nothing until turned on).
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

  // Whether requests carry the store's cookies for their URL (unless a request sets its own
  // Cookie field) and responses' Set-Cookie fields go into the store, on every redirect hop.
  bool HTTPShouldSetCookies() const { return shouldSetCookies_; }
  void setHTTPShouldSetCookies(bool should) { shouldSetCookies_ = should; }
  // The store; HTTPCookieStorage::shared() unless set. Null keeps no cookies.
  const std::shared_ptr<HTTPCookieStorage>& cookieStorage() const { return cookies_; }
  void setCookieStorage(std::shared_ptr<HTTPCookieStorage> storage) {
    cookies_ = std::move(storage);
  }

  // Whether a download whose connection breaks or stalls mid-body goes on by itself from where it
  // stopped (a few times within the resource timeout), when the server named the version of the
  // body with a strong validator and accepts byte ranges. Data tasks never do: their bytes have
  // been delivered.
  bool resumesInterruptedDownloads() const { return resumesInterruptedDownloads_; }
  void setResumesInterruptedDownloads(bool resumes) { resumesInterruptedDownloads_ = resumes; }

  // Where downloads that end early leave their partial files for a later download of the same
  // URL, when the store is turned on; PartialDownloadStore::shared() unless set. Null keeps none.
  const std::shared_ptr<PartialDownloadStore>& partialDownloads() const {
    return partialDownloads_;
  }
  void setPartialDownloads(std::shared_ptr<PartialDownloadStore> store) {
    partialDownloads_ = std::move(store);
  }

 private:
  URLSessionConfiguration() = default;
  CachePolicy requestCachePolicy_ = CachePolicy::useProtocolCachePolicy;
  ProxyDictionary proxies_;
  double requestTimeout_ = 60.0;
  double resourceTimeout_ = 7 * 24 * 3600.0;
  bool shouldSetCookies_ = true;
  std::shared_ptr<HTTPCookieStorage> cookies_ = HTTPCookieStorage::shared();
  bool resumesInterruptedDownloads_ = true;
  std::shared_ptr<PartialDownloadStore> partialDownloads_ = PartialDownloadStore::shared();
};

}  // namespace ostrel::net