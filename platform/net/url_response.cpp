#include <ostrel/net/url_response.h>

#include <algorithm>
#include <utility>

namespace net {
namespace {

// One entry per field name; a repeated field's values are joined with ", " under the first
// spelling of its name.
HeaderFields mergeRepeatedFields(HeaderFields fields) {
  HeaderFields merged;
  merged.reserve(fields.size());
  for (auto& [name, value] : fields) {
    auto same = [&name](const auto& entry) { return sameHeaderFieldName(entry.first, name); };
    if (auto it = std::find_if(merged.begin(), merged.end(), same); it != merged.end()) {
      it->second += ", ";
      it->second += value;
    } else {
      merged.emplace_back(std::move(name), std::move(value));
    }
  }
  return merged;
}

}  // namespace

URLResponse::URLResponse(URL url, int64_t expectedContentLength)
    : url_(std::move(url)), expectedContentLength_(expectedContentLength) {}

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, HeaderFields headers,
                                 int64_t expectedContentLength)
    : URLResponse(std::move(url), expectedContentLength),
      statusCode_(statusCode),
      headers_(mergeRepeatedFields(std::move(headers))) {}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view field) const {
  return headerFieldValue(headers_, field);
}

}  // namespace net
