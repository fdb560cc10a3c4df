#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel/net/cookies/http_cookie.h>
#include <ostrel/net/error.h>
#include <ostrel/net/url.h>
#include <ostrel/net/url_request.h>

namespace ostrel::net {

namespace detail {
class CookieCollection;
}

// The cookies of a process: what servers set with Set-Cookie, kept until they expire or are
// deleted, and offered back on later requests of every session that uses the store. It holds at
// most 180 cookies of one domain and 3000 in all: beyond that the expired ones go first, then the
// oldest. It keeps only cookies that follow the rules (followsCookieRules), so what it sends and
// saves reads back the same.
//
// Threads: every member may be called from any thread; a mutex guards the cookies. Ownership:
// `shared()` lives for the process; sessions hold their store by shared_ptr.
class HTTPCookieStorage {
 public:
  // The store that default session configurations use, made on first use.
  static const std::shared_ptr<HTTPCookieStorage>& shared();

  HTTPCookieStorage();
  ~HTTPCookieStorage();
  HTTPCookieStorage(const HTTPCookieStorage&) = delete;
  HTTPCookieStorage& operator=(const HTTPCookieStorage&) = delete;

  // Every cookie that has not expired, in the order a Cookie field would list them.
  std::vector<HTTPCookie> cookies() const;
  // The cookies a request to `url` carries: longest path first, then the oldest first.
  std::vector<HTTPCookie> cookiesForURL(const URL& url) const;
  // Stores `cookie`, replacing the one of the same name, domain and path (whose creation date
  // it keeps); an expired `cookie` deletes that one instead. A cookie that does not follow the
  // rules is ignored.
  void setCookie(HTTPCookie cookie);
  void deleteCookie(const HTTPCookie& cookie);
  // Drops every cookie.
  void removeAll();
  // Stores what every Set-Cookie field of a response from `url` sets; malformed fields and
  // fields the rules refuse are skipped.
  void setCookiesFromResponseHeaders(const HeaderFields& fields, const URL& url);
  // The Cookie field value for a request to `url` ("a=1; b=2"), or nothing when no cookie
  // matches.
  std::optional<std::string> cookieHeaderForURL(const URL& url) const;

  // Adds the cookies of a Netscape cookie file (the format curl and wget read and write); a file
  // that does not exist adds nothing. An error when it cannot be read.
  std::optional<Error> loadNetscapeFile(const std::string& path);
  // Writes every cookie, session cookies included, as a Netscape cookie file readable by its
  // owner only, replacing `path` at once (a temporary file renamed over it), so a reader never
  // sees half a file.
  std::optional<Error> saveNetscapeFile(const std::string& path) const;
  // The same two as text: adds the cookie lines of `text` (lines that are not cookies, or whose
  // cookie does not follow the rules, are skipped), and writes every cookie, in the order of a
  // Cookie field. What is written reads back to the same cookies and is written the same again.
  void addNetscapeText(std::string_view text);
  std::string netscapeText() const;

 private:
  mutable std::mutex mutex_;
  // Expired cookies leave it when the cookies are next read.
  const std::unique_ptr<detail::CookieCollection> cookies_;
};

}  // namespace ostrel::net