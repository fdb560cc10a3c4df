#include <ostrel/net/url_request.h>

#include <strings.h>

namespace net {
bool sameHeaderFieldName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

URLRequest::URLRequest(URL url, CachePolicy cachePolicy, double timeoutInterval)
    : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

void URLRequest::addValue(std::string_view value, std::string_view field) {
  for (auto& [name, existing] : headers_) {
    if (sameHeaderFieldName(name, field)) {
      existing += ',';
      existing += value;
      return;
    }
  }
  headers_.emplace_back(std::string(field), std::string(value));
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const {
  for (const auto& [name, value] : headers_) {
    if (sameHeaderFieldName(name, field))
      return value;
  }
  return std::nullopt;
}

}  // namespace net
