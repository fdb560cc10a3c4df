// The bounded collection under a store, with bounds small enough to see each eviction and a clock
// the test sets.
#include <gtest/gtest.h>

#include <ostrel/net/cookies/cookie_collection.h>

#include <string>
#include <vector>

namespace ostrel::net::testing {
namespace {

using Clock = HTTPCookie::Clock;
using detail::CookieCollection;

// All times in these tests are whole seconds counted from this point, and it is also passed as
// "now", so the real clock plays no part.
const Clock::time_point kStart = Clock::from_time_t(1'000'000);

// Without `expiresAt` the cookie has no expiry date. The path is not set, so name and domain alone
// make two of these the same cookie.
HTTPCookie cookie(const std::string& name, const std::string& domain, int createdAt,
                  std::optional<int> expiresAt = std::nullopt) {
  HTTPCookie made;
  made.name = name;
  made.value = "v";
  made.domain = domain;
  made.creationDate = kStart + std::chrono::seconds(createdAt);
  if (expiresAt)
    made.expiresDate = kStart + std::chrono::seconds(*expiresAt);
  return made;
}

// The filter accepts every cookie, so the list shows all that is held, and comparing it checks the
// order as well.
std::vector<std::string> names(const CookieCollection& collection) {
  std::vector<std::string> all;
  for (const auto& held : collection.inSendingOrder([](const HTTPCookie&) { return true; }))
    all.push_back(held.name);
  return all;
}

// The first bound is per domain, the second for the whole collection. At second 6 the third cookie
// exceeds the bound of 2; "brief" ran out at 5, so it goes although "old" was created earlier.
TEST(CookieCollection, AnExpiredCookieGoesBeforeAnyLiveOne) {
  CookieCollection collection(2, 10);
  collection.store(cookie("old", "a.example", 1), kStart);
  collection.store(cookie("brief", "a.example", 2, 5), kStart);
  collection.store(cookie("new", "a.example", 3), kStart + std::chrono::seconds(6));
  EXPECT_EQ(names(collection), (std::vector<std::string>{"old", "new"}));
}

// Storing a3 makes three for a.example and four in all; dropping a1 settles both bounds. With c1
// there are four again, but no domain has more than two, so the oldest of all goes: b1, created at
// 2.
TEST(CookieCollection, EachBoundEvictsTheOldestOfItsScope) {
  CookieCollection collection(2, 3);
  collection.store(cookie("a1", "a.example", 1), kStart);
  collection.store(cookie("b1", "b.example", 2), kStart);
  collection.store(cookie("a2", "a.example", 3), kStart);
  collection.store(cookie("a3", "a.example", 4), kStart);  // a.example over its bound: a1 goes
  EXPECT_EQ(names(collection), (std::vector<std::string>{"b1", "a2", "a3"}));
  collection.store(cookie("c1", "c.example", 5), kStart);  // over the total: b1 goes
  EXPECT_EQ(names(collection), (std::vector<std::string>{"a2", "a3", "c1"}));
}

// The renewed cookie says it was created at 9 but keeps 1. Had it taken 9, "b" with 2 would be the
// oldest when "d" exceeds the bound.
TEST(CookieCollection, AReplacedCookieKeepsItsAgeAndItsPlace) {
  CookieCollection collection(3, 3);
  collection.store(cookie("a", "x.example", 1), kStart);
  collection.store(cookie("b", "x.example", 2), kStart);
  HTTPCookie renewed = cookie("a", "x.example", 9);
  renewed.value = "renewed";
  collection.store(renewed, kStart);
  collection.store(cookie("c", "x.example", 3), kStart);
  collection.store(cookie("d", "x.example", 4), kStart);  // the oldest is still "a"
  EXPECT_EQ(names(collection), (std::vector<std::string>{"b", "c", "d"}));
}

// The second "a" expires at 0 and is stored at 1, so it is already over: it removes the held "a"
// and is not kept itself.
TEST(CookieCollection, AnExpiredCookieRemovesItsNamesakeOnly) {
  CookieCollection collection;
  collection.store(cookie("a", "x.example", 1), kStart);
  collection.store(cookie("b", "x.example", 2), kStart);
  collection.store(cookie("a", "x.example", 3, 0), kStart + std::chrono::seconds(1));
  EXPECT_EQ(names(collection), (std::vector<std::string>{"b"}));
  EXPECT_EQ(collection.size(), 1u);
}

}  // namespace
}  // namespace ostrel::net::testing
