#pragma once

#include <string>

#include <ostrel/net/url_request.h>

namespace ostrel::net {

// "ostrel/VERSION libcurl/VERSION": the User-Agent a request sends unless it names its own.
const std::string& defaultUserAgent();

// `fields` followed by the defaults it does not set itself: User-Agent and Accept "*/*". Names
// compare without letter case, so a caller's "user-agent" replaces the default.
HeaderFields withDefaultHeaderFields(const HeaderFields& fields);

}  // namespace ostrel::net