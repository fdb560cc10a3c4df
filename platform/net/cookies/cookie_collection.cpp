/*
 * Holds cookies in a map ordered by identity, with three indexes beside it: by age, by expiry date
 * and a count per domain. The insert, replace and remove steps keep these in agreement, so changes
 * must go through them. A new cookie passes through insert and then holdToBounds, which evicts by
 * means of the indexes; a known identity is replaced in place and skips the bounds, as no count
 * grows.
 */
#include <ostrel/net/cookies/cookie_collection.h>

#include <algorithm>

namespace ostrel::net::detail {

CookieCollection::CookieCollection(std::size_t maxPerDomain, std::size_t maxTotal)
    : maxPerDomain_(maxPerDomain), maxTotal_(maxTotal) {}

CookieCollection::Identity CookieCollection::identityOf(const HTTPCookie& cookie) {
  return {cookie.domain, cookie.name, cookie.path, cookie.hostOnly};
}

void CookieCollection::store(HTTPCookie cookie, HTTPCookie::Clock::time_point now) {
  const auto same = cookies_.find(identityOf(cookie));
  if (cookie.isExpired(now)) {
    if (same != cookies_.end())
      remove(same);
    return;
  }
  if (same != cookies_.end()) {
    replace(same->second, std::move(cookie));
    return;
  }
  const std::string domain = cookie.domain;
  insert(std::move(cookie));
  holdToBounds(domain, now);
}

void CookieCollection::insert(HTTPCookie cookie) {
  // Taken first, because the order in which arguments are evaluated would not ensure that the key
  // is read before the cookie is moved from.
  Identity identity = identityOf(cookie);
  const auto inserted =
      cookies_.emplace(std::move(identity), Entry{std::move(cookie), nextStored_++}).first;
  const Entry& entry = inserted->second;
  byAge_.emplace(entry.age(), inserted);
  if (entry.cookie.expiresDate)
    byExpiry_.emplace(*entry.cookie.expiresDate, entry.age());
  ++perDomain_[entry.cookie.domain];
}

// Keeps the creation date and the place in the order of storing, so the age stays as it was.
void CookieCollection::replace(Entry& entry, HTTPCookie cookie) {
  // The expiry key contains the old date, so it must go before the cookie is overwritten.
  if (entry.cookie.expiresDate)
    byExpiry_.erase({*entry.cookie.expiresDate, entry.age()});
  cookie.creationDate = entry.cookie.creationDate;
  entry.cookie = std::move(cookie);
  if (entry.cookie.expiresDate)
    byExpiry_.emplace(*entry.cookie.expiresDate, entry.age());
}

// Takes the iterator by value, since holdToBounds passes one held in byAge_, whose entry is erased
// first. The cookie itself goes last, because `entry` refers into it.
void CookieCollection::remove(Cookies::iterator cookie) {
  const Entry& entry = cookie->second;
  byAge_.erase(entry.age());
  if (entry.cookie.expiresDate)
    byExpiry_.erase({*entry.cookie.expiresDate, entry.age()});
  const auto count = perDomain_.find(entry.cookie.domain);
  if (--count->second == 0)
    perDomain_.erase(count);
  cookies_.erase(cookie);
}

void CookieCollection::erase(const HTTPCookie& cookie) {
  if (const auto same = cookies_.find(identityOf(cookie)); same != cookies_.end())
    remove(same);
}

void CookieCollection::clear() {
  cookies_.clear();
  byAge_.clear();
  byExpiry_.clear();
  perDomain_.clear();
}

void CookieCollection::dropExpired(HTTPCookie::Clock::time_point now) {
  // The soonest expiry comes first, so the loop stops at the first date after `now`; remove erases
  // the index entry, which moves the loop on.
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now)
    remove(byAge_.at(byExpiry_.begin()->second));
}

void CookieCollection::holdToBounds(const std::string& domain, HTTPCookie::Clock::time_point now) {
  const auto inDomain = [&] {
    const auto count = perDomain_.find(domain);
    return count == perDomain_.end() ? std::size_t{0} : count->second;
  };
  // With a bound of 180, the 181st cookie of a domain first drops expired cookies of every domain.
  // If 181 still remain, the oldest goes, which is the new one if its creation date is the
  // earliest.
  if (inDomain() > maxPerDomain_)
    dropExpired(now);
  while (inDomain() > maxPerDomain_)
    remove(oldestOf(domain));
  if (cookies_.size() > maxTotal_)
    dropExpired(now);
  while (cookies_.size() > maxTotal_)
    remove(byAge_.begin()->second);
}

// The domain's cookies are neighbours in identity order: a walk over at most the bound and one.
CookieCollection::Cookies::iterator CookieCollection::oldestOf(const std::string& domain) {
  auto oldest = cookies_.end();
  for (auto it = cookies_.lower_bound(Identity{domain, {}, {}, false});
       it != cookies_.end() && std::get<0>(it->first) == domain; ++it) {
    if (oldest == cookies_.end() || it->second.age() < oldest->second.age())
      oldest = it;
  }
  return oldest;
}

std::vector<HTTPCookie> CookieCollection::inSendingOrder(
    const std::function<bool(const HTTPCookie&)>& wanted) const {
  std::vector<const Entry*> chosen;
  for (const auto& [identity, entry] : cookies_) {
    if (wanted(entry.cookie))
      chosen.push_back(&entry);
  }
  // Pointers are sorted, so only the chosen cookies are copied. "/docs" goes before "/", and ages
  // are unique, so no two cookies tie.
  std::sort(chosen.begin(), chosen.end(), [](const Entry* a, const Entry* b) {
    if (a->cookie.path.size() != b->cookie.path.size())
      return a->cookie.path.size() > b->cookie.path.size();
    return a->age() < b->age();
  });
  std::vector<HTTPCookie> cookies;
  cookies.reserve(chosen.size());
  for (const Entry* entry : chosen)
    cookies.push_back(entry->cookie);
  return cookies;
}

}  // namespace ostrel::net::detail
