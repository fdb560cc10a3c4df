#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ostrel/net/url.h>

namespace ostrel::net {

enum class CachePolicy : int {
  useProtocolCachePolicy = 0,
  reloadIgnoringLocalCacheData = 1,
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Whether two header field names are the same field: names compare without ASCII letter case.
bool sameHeaderFieldName(std::string_view a, std::string_view b);
// `text` without the blanks (spaces and tabs) that HTTP allows around a field value or token.
std::string_view trimmedBlanks(std::string_view text);
// The value of the first of `fields` named `name`, compared without case; nullptr when none is.
const std::string* findField(const HeaderFields& fields, std::string_view name);
// One entry per field name: a repeated field's values joined with ", " under the first spelling of
// its name, in the order the names first came.
HeaderFields mergedRepeatedFields(HeaderFields fields);
// The value of the first field named `name` (without letter case), or nothing.
std::optional<std::string> headerFieldValue(const HeaderFields& fields, std::string_view name);

// What to load and how: URL, cache policy, timeout, method, body, header fields. A value type.
class URLRequest {
 public:
  explicit URLRequest(URL url, CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy,
                      double timeoutInterval = 60.0);

  const URL& url() const { return url_; }
  CachePolicy cachePolicy() const { return cachePolicy_; }
  double timeoutInterval() const { return timeoutInterval_; }

  // "GET" until set.
  const std::string& httpMethod() const { return httpMethod_; }
  void setHttpMethod(std::string method) { httpMethod_ = std::move(method); }

  const std::optional<std::vector<uint8_t>>& httpBody() const { return httpBody_; }
  void setHttpBody(std::optional<std::vector<uint8_t>> body) { httpBody_ = std::move(body); }

  // Adds `value` to `field`: names compare without letter case, and a value added to a field
  // that is already set is appended after a comma ("a,b"). The first spelling of a name is kept.
  void addValue(std::string_view value, std::string_view field);
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
  // In the order the fields were first added.
  const HeaderFields& allHTTPHeaderFields() const { return headers_; }

 private:
  URL url_;
  CachePolicy cachePolicy_;
  double timeoutInterval_;
  std::string httpMethod_ = "GET";
  std::optional<std::vector<uint8_t>> httpBody_;
  HeaderFields headers_;
};

}  // namespace ostrel::net