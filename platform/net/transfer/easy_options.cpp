#include <ostrel/net/transfer/easy_options.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <ostrel/net/receive_buffer.h>
#include <ostrel/net/transfer/content_decoder.h>
#include <ostrel/net/transfer/proxy_setting.h>
#include <ostrel/net/transfer/response_head.h>
#include <ostrel/net/wire_observer.h>

namespace ostrel::net::detail {
namespace {

// DNS answers and TLS sessions shared by the transfers of every loop. Connections are not
// shared: each loop's multi handle keeps its own.
class SharedCaches {
 public:
  static CURLSH* handle() {
    static SharedCaches* const caches = new SharedCaches();  // leaked: lives as long as the loops
    return caches->share_;
  }

 private:
  // Without the shared caches no transfer can be set up, so a failure here ends the process with
  // its reason, as a loop that cannot be set up does.
  SharedCaches() : share_(curl_share_init()) {
    if (!share_) {
      std::fprintf(stderr, "ostrel: curl_share_init failed\n");
      std::abort();
    }
    check(curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock));
    check(curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock));
    check(curl_share_setopt(share_, CURLSHOPT_USERDATA, this));
    check(curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    check(curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
  }
  static void check(CURLSHcode code) {
    if (code != CURLSHE_OK) {
      std::fprintf(stderr, "ostrel: curl_share_setopt failed: %s\n", curl_share_strerror(code));
      std::abort();
    }
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[data].unlock();
  }

  CURLSH* share_;
  std::mutex mutexes_[CURL_LOCK_DATA_LAST];
};

// libcurl's debug output, of which the installed observer gets the heads.
int showHeads(CURL* easy, curl_infotype type, char* data, size_t size, void* observer) {
  auto& wire = *static_cast<WireObserver*>(observer);
  const std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    const char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    wire.requestHeadSent(url ? url : "", text);
  } else if (type == CURLINFO_HEADER_IN) {
    wire.responseHeadLineReceived(text);
  }
  return 0;
}

// Debug output only while an observer is installed: curl formats none otherwise.
void setWireObserver(EasyOptions& options) {
  WireObserver* observer = installedWireObserver();
  if (!observer)
    return;
  options.set(CURLOPT_DEBUGFUNCTION, &showHeads);
  options.set(CURLOPT_DEBUGDATA, observer);
  options.set(CURLOPT_VERBOSE, 1L);
}

}  // namespace

std::string EasyOptions::optionName(CURLoption option) {
  const curl_easyoption* known = curl_easy_option_by_id(option);
  return known ? std::string("CURLOPT_") + known->name : "option " + std::to_string(option);
}

std::string EasyOptions::infoName(CURLINFO info) {
  switch (info) {
    case CURLINFO_CONTENT_LENGTH_DOWNLOAD_T:
      return "CURLINFO_CONTENT_LENGTH_DOWNLOAD_T";
    case CURLINFO_CONNECT_TIME_T:
      return "CURLINFO_CONNECT_TIME_T";
    case CURLINFO_REDIRECT_COUNT:
      return "CURLINFO_REDIRECT_COUNT";
    case CURLINFO_EFFECTIVE_URL:
      return "CURLINFO_EFFECTIVE_URL";
    case CURLINFO_HTTP_VERSION:
      return "CURLINFO_HTTP_VERSION";
    case CURLINFO_HTTP_CONNECTCODE:
      return "CURLINFO_HTTP_CONNECTCODE";
    default:
      return "info " + std::to_string(info);
  }
}

void EasyOptions::note(const char* call, const std::string& name, CURLcode result) {
  if (result == CURLE_OK)
    return;
  failure_ = Error::url(platformCode(result), url_, kCurlDomain, result,
                        std::string(call) + "(" + name + "): " + curl_easy_strerror(result));
}

void setTransportOptions(EasyOptions& options, const URL& url, const ProxyDictionary& proxies) {
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_SHARE, sharedCaches());
  options.set(CURLOPT_URL, url.absoluteString().c_str());
  options.set(CURLOPT_PROTOCOLS_STR, "http,https,file");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_FOLLOWLOCATION, 1L);
  options.set(CURLOPT_MAXREDIRS, 16L);
  // Bodies are decoded by the transfer's body sink, as far as the delegate takes them.
  options.set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  options.set(CURLOPT_BUFFERSIZE, static_cast<long>(receiveBufferBytes()));
  // The trust decision is taken before each request (the transfer's trust gate).
  options.set(CURLOPT_SSL_VERIFYPEER, 0L);
  options.set(CURLOPT_SSL_VERIFYHOST, 0L);
  const bool secure = url.scheme() == "https";
  const ProxySetting proxy = proxyFor(proxies, secure);
  // Both always set, so the environment's proxy variables never apply.
  options.set(CURLOPT_PROXY, proxy.url.c_str());
  options.set(CURLOPT_NOPROXY, "");
  options.set(CURLOPT_HTTPPROXYTUNNEL, secure && !proxy.url.empty() ? 1L : 0L);
  if (proxy.hasCredentials()) {
    options.set(CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    options.set(CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  }
  // Over TLS a transfer waits for a connection being set up to its host to show (by ALPN)
  // whether it multiplexes, and goes as a stream over it when it does instead of opening one
  // more. That also keeps libcurl 7.88 from putting a stream on a tunnel through a proxy that is
  // still being set up, where it has no TLS handle to check and nothing to send through. Plain
  // HTTP never multiplexes, and would wait for the first response to learn so.
  options.set(CURLOPT_PIPEWAIT, secure ? 1L : 0L);
  setWireObserver(options);
}

void setRequestOptions(EasyOptions& options, const URLRequest& request, curl_slist* headerLines) {
  const std::string& method = request.httpMethod();
  if (const auto& body = request.httpBody()) {
    static const uint8_t empty = 0;
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    options.set(CURLOPT_POSTFIELDS, body->empty() ? &empty : body->data());
    if (method != "POST")
      options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    options.set(CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  options.set(CURLOPT_HTTPHEADER, headerLines);
}

namespace {

std::vector<std::string> headerLineTexts(const HeaderFields& fields) {
  std::vector<std::string> lines;
  lines.reserve(fields.size() + 2);
  for (const auto& [name, value] : fields) {
    // curl drops a field written "Name:"; "Name;" sends it with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!findField(fields, "Accept-Encoding"))
    lines.push_back(std::string("Accept-Encoding: ") + ContentDecoder::kAcceptEncoding);
  // No "Expect: 100-continue" round trip before large bodies.
  lines.push_back("Expect:");
  return lines;
}

HeaderLines makeHeaderLines(const std::vector<std::string>& texts) {
  curl_slist* lines = nullptr;
  for (const auto& text : texts) {
    curl_slist* longer = curl_slist_append(lines, text.c_str());
    if (!longer) {
      curl_slist_free_all(lines);
      return nullptr;
    }
    lines = longer;
  }
  return HeaderLines(lines, &curl_slist_free_all);
}

// The lists this thread made last, most recent first.
class RecentHeaderLines {
 public:
  HeaderLines get(std::vector<std::string> texts) {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& entry) { return entry.texts == texts; });
    if (found != entries_.end()) {
      std::rotate(entries_.begin(), found, found + 1);
      return entries_.front().lines;
    }
    HeaderLines lines = makeHeaderLines(texts);
    if (!lines)
      return nullptr;
    if (entries_.size() == kKept)
      entries_.pop_back();
    entries_.insert(entries_.begin(), {std::move(texts), lines});
    return lines;
  }

 private:
  // Enough for the few sets of fields an app's requests send; a request with fields of its own
  // costs one comparison per entry.
  static constexpr std::size_t kKept = 8;

  struct Entry {
    std::vector<std::string> texts;
    HeaderLines lines;
  };
  std::vector<Entry> entries_;
};

}  // namespace

HeaderLines requestHeaderLines(const HeaderFields& fields) {
  // A list outlives its thread's entry while a transfer holds it.
  thread_local RecentHeaderLines recent;
  return recent.get(headerLineTexts(fields));
}

CURLSH* sharedCaches() {
  return SharedCaches::handle();
}

long platformCode(CURLcode result) {
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::unsupportedURL;
    case CURLE_URL_MALFORMAT:
      return URLError::badURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLError::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return URLError::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
      return URLError::secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
      return URLError::serverCertificateUntrusted;
    case CURLE_TOO_MANY_REDIRECTS:
      return URLError::httpTooManyRedirects;
    case CURLE_GOT_NOTHING:
      return URLError::badServerResponse;
    case CURLE_WEIRD_SERVER_REPLY:
      return URLError::cannotParseResponse;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::networkConnectionLost;
    case CURLE_BAD_CONTENT_ENCODING:
      return URLError::cannotDecodeContentData;
    case CURLE_FILE_COULDNT_READ_FILE:
      return URLError::fileDoesNotExist;
    default:
      return URLError::unknown;
  }
}

}  // namespace ostrel::net::detail