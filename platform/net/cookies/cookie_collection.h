#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ostrel/net/cookies/http_cookie.h>

namespace ostrel::net::detail {

// The cookies of a store, bounded as RFC 6265 suggests: at most `maxPerDomain` share a domain and
// `maxTotal` are held in all. A cookie beyond a bound first drops the expired ones, then evicts
// the oldest (earliest created; among equals, the first stored) of its domain, or of all. Every
// change takes logarithmic time, so filling it with n cookies costs n log n whatever the bounds.
//
// Threads: none of its own; the store's mutex guards it. A plain value.
class CookieCollection {
 public:
  static constexpr std::size_t kMaxPerDomain = 180;
  static constexpr std::size_t kMaxTotal = 3000;

  explicit CookieCollection(std::size_t maxPerDomain = kMaxPerDomain,
                            std::size_t maxTotal = kMaxTotal);

  // Stores `cookie`, replacing the one of the same identity (whose creation date it keeps); an
  // expired `cookie` removes that one instead.
  void store(HTTPCookie cookie, HTTPCookie::Clock::time_point now);
  // Removes the cookie of the same identity as `cookie`, if there is one.
  void erase(const HTTPCookie& cookie);
  void clear();
  void dropExpired(HTTPCookie::Clock::time_point now);

  // The cookies `wanted` keeps, in the order of a Cookie field: longer paths first, then the
  // oldest first.
  std::vector<HTTPCookie> inSendingOrder(
      const std::function<bool(const HTTPCookie&)>& wanted) const;
  std::size_t size() const { return cookies_.size(); }

 private:
  // Name, domain, path and host-only flag: what makes two cookies the same one. The domain comes
  // first, so the cookies of one domain are neighbours.
  using Identity = std::tuple<std::string, std::string, std::string, bool>;
  // Creation date, then the order of storing.
  using Age = std::pair<HTTPCookie::Clock::time_point, uint64_t>;
  struct Entry {
    HTTPCookie cookie;
    uint64_t stored;
    Age age() const { return {cookie.creationDate, stored}; }
  };
  using Cookies = std::map<Identity, Entry>;

  static Identity identityOf(const HTTPCookie& cookie);
  void insert(HTTPCookie cookie);
  void replace(Entry& entry, HTTPCookie cookie);
  void remove(Cookies::iterator cookie);
  void holdToBounds(const std::string& domain, HTTPCookie::Clock::time_point now);
  Cookies::iterator oldestOf(const std::string& domain);

  const std::size_t maxPerDomain_;
  const std::size_t maxTotal_;
  Cookies cookies_;
  std::map<Age, Cookies::iterator> byAge_;
  // The cookies that expire, by expiry date.
  std::set<std::pair<HTTPCookie::Clock::time_point, Age>> byExpiry_;
  std::unordered_map<std::string, std::size_t> perDomain_;
  uint64_t nextStored_ = 0;
};

}  // namespace ostrel::net::detail
