#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <ostrel/net/url.h>

namespace ostrel::net {

// One cookie as a server set it: name, value, the domain and path it is sent to, when it
// expires, and its flags. A value type.
struct HTTPCookie {
  using Clock = std::chrono::system_clock;

  std::string name;
  std::string value;
  // Lower case, without a leading dot.
  std::string domain;
  // Starts with "/".
  std::string path = "/";
  // None for a session cookie, which lasts as long as its store.
  std::optional<Clock::time_point> expiresDate;
  // Sent only over https.
  bool secure = false;
  // Not offered to scripts; sent on HTTP requests like any other.
  bool httpOnly = false;
  // Sent to `domain` exactly, not to its subdomains (the server named no Domain).
  bool hostOnly = true;
  // When the store first accepted a cookie of this name, domain and path; orders the Cookie
  // field.
  Clock::time_point creationDate;

  bool isSessionOnly() const { return !expiresDate.has_value(); }
  bool isExpired(Clock::time_point now) const { return expiresDate && *expiresDate <= now; }
  // Whether this and `other` are the same cookie: same name, domain, path and host-only flag.
  bool sameIdentity(const HTTPCookie& other) const;
  // Whether a request to `url` carries this cookie (domain, path and Secure; not expiry).
  bool matches(const URL& url) const;
};

// Reads one Set-Cookie field value received from `url` by the rules of RFC 6265, section 5.2
// and 5.3: the name-value pair, then Expires, Max-Age (which wins), Domain, Path, Secure and
// HttpOnly. Nothing when the field is malformed, names a domain that `url`'s host does not
// belong to, or names a public suffix (a cookie for every site under it); a cookie whose Domain
// is a public suffix equal to the host becomes host-only. A cookie that has already expired is
// returned, so that a store can delete the one it replaces.
std::optional<HTTPCookie> parseSetCookie(std::string_view field, const URL& url,
                                         HTTPCookie::Clock::time_point now);

// Whether a Set-Cookie field could carry this name and value: a name without "=", neither with
// ";", a control character (tab included) or a blank at either end, and at most 4096 bytes
// together.
bool isValidNameAndValue(std::string_view name, std::string_view value);
// Whether the rules could have made `cookie`: a valid name and value, a domain in lower case that
// starts with neither "." nor "#", a path from "/", and no control character (tab included) in
// either. A store
// keeps no other cookie, so whatever it sends or saves reads back the same.
bool followsCookieRules(const HTTPCookie& cookie);

// An expiry time given in seconds since 1970, held to a century before or after `now`.
HTTPCookie::Clock::time_point expiryFromUnixTime(int64_t seconds,
                                                 HTTPCookie::Clock::time_point now);

// Whether `host` belongs to `domain` as RFC 6265 section 5.1.3 has it: equal, or a name ending
// in "." + `domain` that is not an IP address.
bool domainMatches(std::string_view host, std::string_view domain);
// Whether `requestPath` lies under `cookiePath` (RFC 6265 section 5.1.4).
bool pathMatches(std::string_view requestPath, std::string_view cookiePath);
// The path a cookie without a Path attribute gets: the request path up to its last "/".
std::string defaultCookiePath(std::string_view requestPath);

}  // namespace ostrel::net