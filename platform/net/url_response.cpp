/*
 * Holds a response's head, merging repeated header fields once at construction. A lookup stops at
 * the first match yet still yields every value: X: 1 and x: 2 read as "1, 2".
 */
#include <ostrel/net/url_response.h>

#include <utility>

namespace ostrel::net {

URLResponse::URLResponse(URL url, int64_t expectedContentLength)
    : url_(std::move(url)), expectedContentLength_(expectedContentLength) {}

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, HeaderFields headers,
                                 int64_t expectedContentLength)
    : URLResponse(std::move(url), expectedContentLength),
      statusCode_(statusCode),
      headers_(mergedRepeatedFields(std::move(headers))) {}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view field) const {
  return headerFieldValue(headers_, field);
}

}  // namespace ostrel::net
