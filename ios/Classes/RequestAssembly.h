#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <ostrel/host/encodable_value.h>
#include <ostrel/net/url_request.h>

namespace ostrel::plugin {

// Builds the URL request of one "request" call from the caller's URL text, method, headers and
// body, or says why it cannot be built.
//
// Threads: any; pure.

// The text handed to the URL parser: a `url` without percent-escapes is taken as not yet encoded
// and percent-encoded with the query-allowed set (so "#" becomes %23 and "é" %C3%A9), all of it
// but the brackets of an IP-literal host ("http://[::1]:8080/a b" gives "http://[::1]:8080/a%20b");
// a `url` holding a percent sign is used as given.
std::string normalizedURLText(const std::string& url);

// `method` in upper case under the full Unicode mapping as far as it can yield an HTTP token
// ("ß" gives "SS"); other non-ASCII letters stay as they are, which makes the method no token.
std::string uppercasedMethod(const std::string& method);

// The text a header value is sent as: a string unchanged, an integer as its decimal digits,
// anything else as a plain description (true, 1.5, <null>, [1, 2], ["a": 1]).
std::string headerValueText(const host::EncodableValue& value);

// Why a request is not built; `error` is the text of the request's "onError" event.
struct RequestRefusal {
  std::string error;
};

// The request for `url` with cache policy 0, timeout 60 s, the upper-cased method, the body and
// every header entry added (never set) under its key. Refused when the URL does not parse or is
// longer than a transfer takes, once encoded ("Url Error " + `url` as given), and when a field
// could inject into the HTTP message: a method or header name that is not an HTTP token, or a
// header value holding CR, LF or NUL.
std::variant<net::URLRequest, RequestRefusal> assembleRequest(
    const std::string& method, const std::string& url,
    const std::optional<host::EncodableMap>& headers,
    const std::optional<std::vector<uint8_t>>& body);

}  // namespace ostrel::plugin
