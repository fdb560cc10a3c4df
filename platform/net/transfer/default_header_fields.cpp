/*
 * Appends to a copy of the caller's fields, which keep their order and come first.
 */
#include <ostrel/net/transfer/default_header_fields.h>

#include <curl/curl.h>

namespace ostrel::net {

const std::string& defaultUserAgent() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // good.
  static const std::string agent = std::string("ostrel/") + OSTREL_VERSION + " libcurl/" +
                                   curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

HeaderFields withDefaultHeaderFields(const HeaderFields& fields) {
  HeaderFields result = fields;
  const std::pair<const char*, std::string> defaults[] = {{"User-Agent", defaultUserAgent()},
                                                          {"Accept", "*/*"}};
  for (const auto& [name, value] : defaults) {
    // Looks in the caller's `fields`, not in the growing `result`.
    if (!findField(fields, name))
      result.emplace_back(name, value);
  }
  return result;
}

}  // namespace ostrel::net
