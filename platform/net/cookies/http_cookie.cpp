/*
 * Turns Set-Cookie fields into cookies and decides which requests carry them. parseSetCookie
 * splits off and checks the name-value pair, gathers the attributes, settles the domain through
 * placeDomain, then fills in path, flags and expiry; a refused pair or domain yields nothing.
 * HTTPCookie::matches later applies the same domainMatches that placeDomain used, together with
 * pathMatches and the Secure flag. The functions share no mutable state.
 */
#include <ostrel/net/cookies/http_cookie.h>

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <ostrel/net/cookies/public_suffix.h>
#include <ostrel/net/url_request.h>

namespace ostrel::net {
namespace {

// Longer name-value pairs are refused, as the RFC allows: no server needs more, and a store
// should not be filled by one response.
constexpr size_t kMaxNameAndValue = 4096;
// Far-future expiry times are held to a century from now: the clock counts nanoseconds and
// would overflow before the year 2262.
constexpr int64_t kMaxLifetimeSeconds = int64_t{100} * 365 * 24 * 3600;

// Control characters would end or split the Cookie field a cookie is sent in.
bool hasControl(std::string_view text) {
  // Tab passes here, so callers that must refuse it test for it themselves. The cast keeps bytes
  // above 0x7f from being negative where char is signed, which would count them as below 0x20.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isIPAddress(std::string_view host) {
  const std::string text(host);
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

HTTPCookie::Clock::time_point clamped(HTTPCookie::Clock::time_point now, int64_t seconds) {
  // Clamped before the addition, since a huge count of seconds would overflow the clock.
  return now + std::chrono::seconds(std::clamp(seconds, -kMaxLifetimeSeconds, kMaxLifetimeSeconds));
}

// Max-Age: an optional "-" and digits; anything else is ignored. Zero or less expires at once.
std::optional<int64_t> maxAgeSeconds(std::string_view text) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return std::nullopt;
  if (negative)
    return int64_t{0};
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for int64_t means a very long life, not a bad value; `clamped` later cuts
  // it to a century.
  if (error == std::errc::result_out_of_range)
    return std::numeric_limits<int64_t>::max();
  return end == digits.data() + digits.size() ? std::optional(value) : std::nullopt;
}

// What the attributes of one field gave; an empty optional means absent or ignored. They are
// collected in full before use, so Max-Age beats Expires in either order.
struct Attributes {
  std::optional<HTTPCookie::Clock::time_point> expires;
  std::optional<int64_t> maxAge;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  bool secure = false;
  bool httpOnly = false;
};

// A later valid attribute overwrites an earlier one of the same name, while an ignored one leaves
// it standing. Secure and HttpOnly count whatever value follows, so "Secure=false" still sets the
// flag.
void readAttribute(std::string_view attribute, Attributes& out) {
  const auto equals = attribute.find('=');
  const std::string_view name = trimmedBlanks(attribute.substr(0, equals));
  const std::string_view value = equals == std::string_view::npos
                                     ? std::string_view()
                                     : trimmedBlanks(attribute.substr(equals + 1));
  if (sameHeaderFieldName(name, "expires")) {
    const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
    if (when != -1)
      out.expires = expiryFromUnixTime(when, HTTPCookie::Clock::now());
  } else if (sameHeaderFieldName(name, "max-age")) {
    if (auto seconds = maxAgeSeconds(value))
      out.maxAge = seconds;
  } else if (sameHeaderFieldName(name, "domain")) {
    // An empty Domain is ignored; a leading dot is dropped.
    std::string_view domain = value;
    if (domain.starts_with('.'))
      domain.remove_prefix(1);
    if (!domain.empty())
      out.domain = asciiLowercase(domain);
  } else if (sameHeaderFieldName(name, "path")) {
    // A Path that does not start with "/" is ignored.
    if (value.starts_with('/'))
      out.path = std::string(value);
  } else if (sameHeaderFieldName(name, "secure")) {
    out.secure = true;
  } else if (sameHeaderFieldName(name, "httponly")) {
    out.httpOnly = true;
  }
}

// Applies the Domain attribute; false when the cookie must be ignored.
bool placeDomain(HTTPCookie& cookie, const std::optional<std::string>& domain,
                 const std::string& host) {
  if (!domain) {
    cookie.domain = host;
    cookie.hostOnly = true;
    return true;
  }
  // Tested before the host match, because a host such as "shop.co.uk" does end in ".co.uk" and
  // would pass it. Only a host that is itself the suffix keeps the cookie, and then for itself
  // alone.
  if (detail::isPublicSuffix(*domain)) {
    if (*domain != host)
      return false;
    cookie.domain = host;
    cookie.hostOnly = true;
    return true;
  }
  if (!domainMatches(host, *domain))
    return false;
  cookie.domain = *domain;
  cookie.hostOnly = false;
  return true;
}

}  // namespace

HTTPCookie::Clock::time_point expiryFromUnixTime(int64_t seconds,
                                                 HTTPCookie::Clock::time_point now) {
  const int64_t nowSeconds = HTTPCookie::Clock::to_time_t(now);
  // Held within a century of now either way: a date long past is as expired as one a day past,
  // and the clock's nanoseconds cannot reach back before 1678.
  const int64_t clamped =
      std::clamp(seconds, nowSeconds - kMaxLifetimeSeconds, nowSeconds + kMaxLifetimeSeconds);
  return HTTPCookie::Clock::from_time_t(static_cast<time_t>(clamped));
}

bool isValidNameAndValue(std::string_view name, std::string_view value) {
  auto blankAtAnEnd = [](std::string_view text) {
    return !text.empty() && (isBlank(text.front()) || isBlank(text.back()));
  };
  return !name.empty() && name.size() + value.size() <= kMaxNameAndValue &&
         name.find_first_of("=;\t") == std::string_view::npos &&
         value.find_first_of(";\t") == std::string_view::npos && !hasControl(name) &&
         !hasControl(value) && !blankAtAnEnd(name) && !blankAtAnEnd(value);
}

bool followsCookieRules(const HTTPCookie& cookie) {
  // The emptiness test must come before front(), which is undefined on an empty string.
  return isValidNameAndValue(cookie.name, cookie.value) && !cookie.domain.empty() &&
         cookie.domain.front() != '.' && cookie.domain.front() != '#' &&
         cookie.domain == asciiLowercase(cookie.domain) && !hasControl(cookie.domain) &&
         cookie.path.starts_with('/') && !hasControl(cookie.path) &&
         (cookie.domain + cookie.path).find('\t') == std::string::npos;
}

bool HTTPCookie::sameIdentity(const HTTPCookie& other) const {
  return name == other.name && domain == other.domain && path == other.path &&
         hostOnly == other.hostOnly;
}

bool HTTPCookie::matches(const URL& url) const {
  const std::string host = asciiLowercase(url.host());
  if (hostOnly ? host != domain : !domainMatches(host, domain))
    return false;
  if (secure && url.scheme() != "https")
    return false;
  // A URL without a path requests "/", so a cookie for "/" still matches it.
  const std::string requestPath = url.path().empty() ? "/" : url.path();
  return pathMatches(requestPath, path);
}

bool domainMatches(std::string_view host, std::string_view domain) {
  if (host == domain)
    return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.' && !isIPAddress(host);
}

bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath)
    return true;
  if (!requestPath.starts_with(cookiePath))
    return false;
  // The request path is longer than the cookie path here, so the index is valid. "/docs" covers
  // "/docs/a" but not "/docsearch", whose next character is "e".
  return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

std::string defaultCookiePath(std::string_view requestPath) {
  if (!requestPath.starts_with('/'))
    return "/";
  // Both "/a/b" and "/a/" give "/a"; when the only slash is the leading one, as in "/a", the
  // result is "/" rather than an empty path.
  const auto last = requestPath.rfind('/');
  return last == 0 ? "/" : std::string(requestPath.substr(0, last));
}

std::optional<HTTPCookie> parseSetCookie(std::string_view field, const URL& url,
                                         HTTPCookie::Clock::time_point now) {
  const auto semicolon = field.find(';');
  const std::string_view pair = field.substr(0, semicolon);
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos)
    return std::nullopt;
  HTTPCookie cookie;
  cookie.name = std::string(trimmedBlanks(pair.substr(0, equals)));
  cookie.value = std::string(trimmedBlanks(pair.substr(equals + 1)));
  // The whole field is checked, so a control character inside an attribute refuses the cookie too.
  if (!isValidNameAndValue(cookie.name, cookie.value) || hasControl(field))
    return std::nullopt;

  Attributes attributes;
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : field.substr(semicolon + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    readAttribute(rest.substr(0, next), attributes);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }

  const std::string host = asciiLowercase(url.host());
  if (host.empty() || !placeDomain(cookie, attributes.domain, host))
    return std::nullopt;
  cookie.path = attributes.path.value_or(defaultCookiePath(url.path()));
  cookie.secure = attributes.secure;
  cookie.httpOnly = attributes.httpOnly;
  if (attributes.maxAge) {
    // Zero or less becomes one second before `now`, so Max-Age=0 yields a cookie that
    // isExpired(now) reports as expired and a store removes; a larger value is added to `now`, up
    // to a century.
    cookie.expiresDate = clamped(now, *attributes.maxAge <= 0 ? -1 : *attributes.maxAge);
  } else if (attributes.expires) {
    cookie.expiresDate = attributes.expires;
  }
  cookie.creationDate = now;
  return cookie;
}

}  // namespace ostrel::net
