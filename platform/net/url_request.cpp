/*
 * Keeps header fields as an ordered list and searches it from the front, ignoring letter case.
 * Adding, finding and merging all compare names through sameHeaderFieldName, so they agree on what
 * counts as one field.
 */
#include <ostrel/net/url_request.h>

#include <strings.h>

#include <algorithm>
#include <utility>

namespace ostrel::net {
bool sameHeaderFieldName(std::string_view a, std::string_view b) {
  // Equal sizes must come first: the count then keeps strncasecmp inside both views, which need
  // not be null-terminated, and a mere prefix does not match.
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

std::string_view trimmedBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The pointer leads into `fields`, so it holds only until that vector changes or is destroyed;
// headerFieldValue returns a copy instead.
const std::string* findField(const HeaderFields& fields, std::string_view name) {
  for (const auto& [fieldName, value] : fields) {
    if (sameHeaderFieldName(fieldName, name))
      return &value;
  }
  return nullptr;
}

HeaderFields mergedRepeatedFields(HeaderFields fields) {
  HeaderFields merged;
  merged.reserve(fields.size());
  for (auto& [name, value] : fields) {
    auto same = [&name](const auto& entry) { return sameHeaderFieldName(entry.first, name); };
    // The search must precede the move of `name` below, because `same` reads it. Fields A: 1, B:
    // 2, a: 3 become A: "1, 3" and B: "2".
    if (auto it = std::find_if(merged.begin(), merged.end(), same); it != merged.end()) {
      it->second += ", ";
      it->second += value;
    } else {
      merged.emplace_back(std::move(name), std::move(value));
    }
  }
  return merged;
}

std::optional<std::string> headerFieldValue(const HeaderFields& fields, std::string_view name) {
  if (const std::string* value = findField(fields, name))
    return *value;
  return std::nullopt;
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const {
  return headerFieldValue(headers_, field);
}

}  // namespace ostrel::net
