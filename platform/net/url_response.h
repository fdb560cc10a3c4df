#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <ostrel/net/url.h>
#include <ostrel/net/url_request.h>

namespace ostrel::net {

// The head of a response of any scheme. Immutable once delivered; shared by shared_ptr.
class URLResponse {
 public:
  URLResponse(URL url, int64_t expectedContentLength);
  virtual ~URLResponse() = default;

  const URL& url() const { return url_; }
  // The stated body length, or -1 when unknown (no length, or a transfer-decoded body).
  int64_t expectedContentLength() const { return expectedContentLength_; }

 private:
  URL url_;
  int64_t expectedContentLength_;
};

// The head of an HTTP response: status code and header fields.
class HTTPURLResponse : public URLResponse {
 public:
  HTTPURLResponse(URL url, int statusCode, HeaderFields headers, int64_t expectedContentLength);

  int statusCode() const { return statusCode_; }
  // Name to value, in arrival order; names keep the server's case, and fields repeated under
  // names that differ only in case are one entry whose values are joined with ", ".
  const HeaderFields& allHeaderFields() const { return headers_; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;

 private:
  int statusCode_;
  HeaderFields headers_;
};

}  // namespace ostrel::net