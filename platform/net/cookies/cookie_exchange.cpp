/*
 * Decides once, at construction, whether a task uses a cookie store, then reads it for each hop's
 * URL and writes back what response heads set.
 */
#include <ostrel/net/cookies/cookie_exchange.h>

namespace ostrel::net::detail {

CookieExchange::CookieExchange(const URLSessionConfiguration& configuration,
                               const URLRequest& request) {
  if (!configuration.HTTPShouldSetCookies())
    return;
  store_ = configuration.cookieStorage();
  // Only sending stops when the request has its own Cookie field; store_ stays set, so accept goes
  // on storing.
  sendsStored_ = store_ && !request.valueForHTTPHeaderField("Cookie");
}

std::optional<std::string> CookieExchange::fieldFor(const std::string& url) const {
  if (!sendsStored_)
    return std::nullopt;
  const auto parsed = URL::parse(url);
  return parsed ? store_->cookieHeaderForURL(*parsed) : std::nullopt;
}

void CookieExchange::accept(const HeaderFields& fields, const std::string& url) const {
  // Most heads set no cookie: their URL need not be parsed.
  if (!store_ || !findField(fields, "Set-Cookie"))
    return;
  if (const auto parsed = URL::parse(url))
    store_->setCookiesFromResponseHeaders(fields, *parsed);
}

}  // namespace ostrel::net::detail
