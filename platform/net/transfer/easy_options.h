#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include <ostrel/net/error.h>
#include <ostrel/net/url_request.h>
#include <ostrel/net/url_session_configuration.h>

namespace ostrel::net::detail {

// The error domain of libcurl's codes, which the underlying errors of transport failures name.
inline constexpr const char* kCurlDomain = "curl";

// Calls on one easy handle whose results are checked: the first that fails is kept, as the
// error that ends the task, naming the call and curl's reason.
//
// Threads: the thread that owns the handle. Does not own the handle.
class EasyOptions {
 public:
  EasyOptions(CURL* easy, std::string failingURL) : easy_(easy), url_(std::move(failingURL)) {}

  template <class Value>
  void set(CURLoption option, Value value) {
    if (failure_)
      return;
    // The option's name is looked up only for a failure: every request sets some thirty options.
    const CURLcode result = curl_easy_setopt(easy_, option, value);
    if (result != CURLE_OK)
      note("curl_easy_setopt", optionName(option), result);
  }
  template <class Value>
  bool get(CURLINFO info, Value* value) {
    const CURLcode result = curl_easy_getinfo(easy_, info, value);
    if (result != CURLE_OK && !failure_)
      note("curl_easy_getinfo", infoName(info), result);
    return result == CURLE_OK;
  }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  static std::string optionName(CURLoption option);
  static std::string infoName(CURLINFO info);
  void note(const char* call, const std::string& name, CURLcode result);

  CURL* easy_;
  std::string url_;
  std::optional<Error> failure_;
};

// The options every transfer to `url` runs with: curl's own decoding and trust decision off (the
// transfer takes both), redirects to http and https only, at most 16, HTTP/2 over TLS, shared
// caches, the configuration's proxy only (never the environment's), and libcurl's debug output
// of the heads to the installed WireObserver, when one is.
void setTransportOptions(EasyOptions& options, const URL& url, const ProxyDictionary& proxies);
// The request's method and body, and its header lines (which must outlive the handle's use).
void setRequestOptions(EasyOptions& options, const URLRequest& request, curl_slist* headerLines);

// A request's header lines as libcurl reads them (CURLOPT_HTTPHEADER), which it never changes.
// Shared: the list goes when its last holder lets go, on whichever thread that is.
using HeaderLines = std::shared_ptr<curl_slist>;

// The header lines for `fields` as a request goes out with them: the fields, then the
// Accept-Encoding of what the transfer decodes unless they name their own, and no Expect.
// Requests that send the same lines share one list: a thread keeps the few it made last, so the
// lines most requests send (the default fields alone) are made once per thread, not held by each
// running transfer. Null when the list cannot be made.
HeaderLines requestHeaderLines(const HeaderFields& fields);

// The DNS answers and TLS sessions every loop's transfers share.
CURLSH* sharedCaches();

// The platform's error code for one of curl's.
long platformCode(CURLcode result);

}  // namespace ostrel::net::detail