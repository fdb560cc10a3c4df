/*
 * Checks which cookies a storage accepts from Set-Cookie fields and which it sends back. The table
 * drives one parameterized test: a new storage receives a single field from one URL and is then
 * asked for the Cookie field of another. The tests after it cover what one field cannot show: the
 * size limit, sending order, replacement, the path and domain helpers, and the bounds on how many
 * cookies are held. Those last ones set creation dates themselves, so that age does not depend on
 * the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <ostrel/net/cookies/http_cookie.h>
#include <ostrel/net/cookies/http_cookie_storage.h>

namespace ostrel::net {
namespace {

// EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
// function that returns one. It puts the text in the message.
URL url(const std::string& text) {
  auto parsed = URL::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// One Set-Cookie received from `from`, then the Cookie field a request to `to` carries.
struct CookieCase {
  // Becomes the test's suffix, so it must be unique and made of letters and digits.
  const char* name;
  const char* from;
  // Kept as a pointer and read only when the test runs, so the string has to live as long as the
  // program, as literals do.
  const char* setCookie;
  const char* to;
  const char* expected;  // nullptr: no Cookie field
};

class CookieRules : public ::testing::TestWithParam<CookieCase> {};

TEST_P(CookieRules, CookieFieldOfTheNextRequest) {
  const auto& c = GetParam();
  HTTPCookieStorage storage;
  // The sending URL fills in what the field leaves out: the host without a Domain, the directory
  // without a usable Path. From /app/login a plain "a=1" gets the path /app, which covers
  // /app/next but not /apps, since a path matches only whole segments.
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", c.setCookie}}, url(c.from));
  const auto header = storage.cookieHeaderForURL(url(c.to));
  // No field and an empty field are different results, so a refused or unmatched cookie must give
  // no value at all, not "".
  if (c.expected) {
    ASSERT_TRUE(header) << c.setCookie << " from " << c.from << " to " << c.to;
    EXPECT_EQ(*header, c.expected);
  } else {
    EXPECT_FALSE(header) << c.setCookie << " from " << c.from << " to " << c.to << ": "
                         << header.value_or("");
  }
}

// clang-format off
const CookieCase kCookieCases[] = {
  {"HostOnlyToSameHost", "http://example.com/", "a=1", "http://example.com/x", "a=1"},
  {"HostOnlyNotToSubdomain", "http://example.com/", "a=1", "http://www.example.com/", nullptr},
  {"HostOnlyNotToOtherHost", "http://example.com/", "a=1", "http://example.org/", nullptr},
  {"DomainToSubdomain", "http://www.example.com/", "a=1; Domain=example.com", "http://api.example.com/", "a=1"},
  {"DomainLeadingDotIgnored", "http://www.example.com/", "a=1; Domain=.Example.COM", "http://example.com/", "a=1"},
  {"DomainNotCoveringHostRefused", "http://example.com/", "a=1; Domain=other.com", "http://other.com/", nullptr},
  {"DomainOfSubdomainRefused", "http://example.com/", "a=1; Domain=www.example.com", "http://www.example.com/", nullptr},
  {"PublicSuffixDomainRefused", "http://www.example.com/", "a=1; Domain=com", "http://other.com/", nullptr},
  {"PublicSuffixTwoLabelsRefused", "http://shop.example.co.uk/", "a=1; Domain=co.uk", "http://other.co.uk/", nullptr},
  {"PublicSuffixEqualToHostIsHostOnly", "http://github.io/", "a=1; Domain=github.io", "http://github.io/", "a=1"},
  {"PublicSuffixEqualToHostNotToBelow", "http://github.io/", "a=1; Domain=github.io", "http://x.github.io/", nullptr},
  {"IPAddressHostOnly", "http://127.0.0.1:8080/", "a=1", "http://127.0.0.1:9090/", "a=1"},
  {"IPAddressSuffixIsNoDomain", "http://10.0.0.1/", "a=1; Domain=0.0.1", "http://10.0.0.1/", nullptr},
  {"DefaultPathIsDirectory", "http://example.com/app/login", "a=1", "http://example.com/app/next", "a=1"},
  {"DefaultPathNotAbove", "http://example.com/app/login", "a=1", "http://example.com/other", nullptr},
  {"DefaultPathNotToPrefixOfName", "http://example.com/app/login", "a=1", "http://example.com/apps", nullptr},
  {"PathAttribute", "http://example.com/", "a=1; Path=/docs", "http://example.com/docs/x", "a=1"},
  {"PathAttributeExactly", "http://example.com/", "a=1; Path=/docs", "http://example.com/docs", "a=1"},
  {"PathAttributeNotToSibling", "http://example.com/", "a=1; Path=/docs", "http://example.com/docsx", nullptr},
  {"PathWithoutSlashIgnored", "http://example.com/a/b", "a=1; Path=docs", "http://example.com/a/c", "a=1"},
  {"SecureOverHttps", "https://example.com/", "a=1; Secure", "https://example.com/", "a=1"},
  {"SecureNotOverHttp", "https://example.com/", "a=1; Secure", "http://example.com/", nullptr},
  {"HttpOnlySentOnHttp", "http://example.com/", "a=1; HttpOnly", "http://example.com/", "a=1"},
  {"MaxAgeZeroNotStored", "http://example.com/", "a=1; Max-Age=0", "http://example.com/", nullptr},
  {"MaxAgeNegativeNotStored", "http://example.com/", "a=1; Max-Age=-5", "http://example.com/", nullptr},
  {"MaxAgeWinsOverPastExpires", "http://example.com/", "a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60", "http://example.com/", "a=1"},
  {"MaxAgeZeroWinsOverFutureExpires", "http://example.com/", "a=1; Max-Age=0; Expires=Fri, 01 Jan 2100 00:00:00 GMT", "http://example.com/", nullptr},
  {"MalformedMaxAgeIgnored", "http://example.com/", "a=1; Max-Age=soon", "http://example.com/", "a=1"},
  {"PastExpiresNotStored", "http://example.com/", "a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", "http://example.com/", nullptr},
  {"FarPastExpiresNotStored", "http://example.com/", "a=1; Expires=Sat, 02 Jan 1620 00:00:00 GMT", "http://example.com/", nullptr},
  {"FutureExpiresStored", "http://example.com/", "a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT", "http://example.com/", "a=1"},
  {"FarFutureExpiresStored", "http://example.com/", "a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT", "http://example.com/", "a=1"},
  {"HugeMaxAgeStored", "http://example.com/", "a=1; Max-Age=99999999999999999999", "http://example.com/", "a=1"},
  {"UnreadableExpiresIgnored", "http://example.com/", "a=1; Expires=someday", "http://example.com/", "a=1"},
  {"AttributesWithoutCase", "https://example.com/", "a=1; secure; PATH=/p; max-age=60", "http://example.com/p", nullptr},
  {"BlanksTrimmed", "http://example.com/", "  a  =  1 2  ; Path = / ", "http://example.com/", "a=1 2"},
  {"EmptyValueKept", "http://example.com/", "a=", "http://example.com/", "a="},
  {"ValueWithEquals", "http://example.com/", "a=b=c", "http://example.com/", "a=b=c"},
  {"NoEqualsRefused", "http://example.com/", "justaname", "http://example.com/", nullptr},
  {"EmptyNameRefused", "http://example.com/", "=1", "http://example.com/", nullptr},
  {"ControlCharacterRefused", "http://example.com/", "a=1\r\nX-Injected: 1", "http://example.com/", nullptr},
  {"TabInValueRefused", "http://example.com/", "a=1\t2", "http://example.com/", nullptr},
  {"OverlongRefused", "http://example.com/", "a=$LONG", "http://example.com/", nullptr},
  {"HostCaseIgnored", "http://EXAMPLE.com/", "a=1", "http://example.COM/", "a=1"},
};
// clang-format on

// "$LONG" stands for a value one byte over the limit on name and value together.
std::vector<CookieCase> cookieCases() {
  // Static because the cases keep its c_str() after this returns; a local string would leave them
  // pointing at freed memory. The name adds 1 to the 4096 of the value, which makes 4097.
  static const std::string overlong = "a=" + std::string(4096, 'v');
  std::vector<CookieCase> cases(std::begin(kCookieCases), std::end(kCookieCases));
  for (auto& c : cases) {
    // Made into a std::string because == on two char pointers would compare addresses, not text.
    if (std::string(c.setCookie) == "a=$LONG")
      c.setCookie = overlong.c_str();
  }
  return cases;
}

// Each case runs as its own test, for example
// Table/CookieRules.CookieFieldOfTheNextRequest/HostOnlyToSameHost, so one can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Table, CookieRules, ::testing::ValuesIn(cookieCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(CookieRulesLimits, NameAndValueOfFourKilobytesIsTheLimit) {
  HTTPCookieStorage storage;
  const URL site = url("http://example.com/");
  // One byte of name and 4095 of value make exactly 4096, which is kept; the next field has 4097
  // and is refused. The "=" between them does not count.
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", "a=" + std::string(4095, 'v')}}, site);
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", "b=" + std::string(4096, 'v')}}, site);
  const auto cookies = storage.cookiesForURL(site);
  // Stops here on a wrong count, since the next line reads the first element.
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "a");
}

TEST(CookieRulesOrder, LongerPathFirstThenOlderFirst) {
  HTTPCookieStorage storage;
  // This page lies under all four paths, so every cookie is sent and only the order is in
  // question.
  const URL site = url("http://example.com/a/b/page");
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", "first=1; Path=/"},
                                         {"Set-Cookie", "deep=2; Path=/a/b"},
                                         {"Set-Cookie", "second=3; Path=/"},
                                         {"Set-Cookie", "mid=4; Path=/a"}},
                                        site);
  // /a/b is longer than /a, and /a longer than /. "first" and "second" share a path, so the one
  // received first goes first, although "deep" came between them.
  EXPECT_EQ(storage.cookieHeaderForURL(site).value_or(""), "deep=2; mid=4; first=1; second=3");
}

TEST(CookieRulesReplace, SameNameDomainAndPathReplacesAndKeepsItsPlace) {
  HTTPCookieStorage storage;
  const URL site = url("http://example.com/");
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, site);
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", "a=3"}}, site);
  // The new value takes over the age of the old cookie; counted as new, "a" would now come after
  // "b".
  EXPECT_EQ(storage.cookieHeaderForURL(site).value_or(""), "a=3; b=2");
  // Another path is another cookie.
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", "a=4; Path=/x"}}, site);
  // The three are "a" for /, "a" for /x, and "b".
  EXPECT_EQ(storage.cookies().size(), 3u);
  // An expired one deletes its namesake only.
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", "a=; Max-Age=0"}}, site);
  // The expired field has no Path, so it gets / from the site's URL and removes only the "a"
  // stored there. "a=4" stays and leads because /x is longer than /.
  EXPECT_EQ(storage.cookieHeaderForURL(url("http://example.com/x")).value_or(""), "a=4; b=2");
}

// The result is everything before the last slash. It is "/" when that would leave nothing, as with
// "/a", or when the path does not start with a slash, as with "a/b".
TEST(CookieRulesParts, DefaultPathTable) {
  EXPECT_EQ(defaultCookiePath(""), "/");
  EXPECT_EQ(defaultCookiePath("/"), "/");
  EXPECT_EQ(defaultCookiePath("/a"), "/");
  EXPECT_EQ(defaultCookiePath("/a/"), "/a");
  EXPECT_EQ(defaultCookiePath("/a/b"), "/a");
  EXPECT_EQ(defaultCookiePath("a/b"), "/");
}

// A host matches when it equals the domain or ends in a dot followed by it; the dot is what keeps
// badexample.com out. Addresses match only as a whole, since their leading numbers are not
// subdomains.
TEST(CookieRulesParts, DomainMatchTable) {
  EXPECT_TRUE(domainMatches("example.com", "example.com"));
  EXPECT_TRUE(domainMatches("a.b.example.com", "example.com"));
  EXPECT_FALSE(domainMatches("badexample.com", "example.com"));
  EXPECT_FALSE(domainMatches("example.com", "a.example.com"));
  EXPECT_FALSE(domainMatches("1.2.3.4", "2.3.4"));
  EXPECT_TRUE(domainMatches("1.2.3.4", "1.2.3.4"));
}

// A cookie for `domain` created `second` seconds after 1970, so the test decides which is older.
HTTPCookie cookieAt(const std::string& name, const std::string& domain, int second) {
  // No expiry date is set, so a creation date in 1970 makes the cookie old but not expired.
  HTTPCookie cookie;
  cookie.name = name;
  cookie.value = "v";
  cookie.domain = domain;
  cookie.creationDate = HTTPCookie::Clock::from_time_t(second);
  return cookie;
}

// Goes through everything stored, whatever its domain or path, so a false result means the cookie
// is gone and not just unmatched by some URL.
bool holds(const HTTPCookieStorage& storage, const std::string& name) {
  for (const auto& cookie : storage.cookies()) {
    if (cookie.name == name)
      return true;
  }
  return false;
}

TEST(CookieRulesBounds, ADomainHoldsAHundredAndEightyTheOldestGoesFirst) {
  HTTPCookieStorage storage;
  // Stored newest first, so that the order of storing is not what decides.
  for (int i = 180; i >= 1; --i)
    storage.setCookie(cookieAt("c" + std::to_string(i), "example.com", 1000 + i));
  // Created before all the others. If the domain's bound took the oldest of the whole store, this
  // one would go first.
  storage.setCookie(cookieAt("other", "example.org", 1));
  ASSERT_EQ(storage.cookies().size(), 181u);
  // example.com now has 181 cookies, created at 1000 to 1180, and the one just stored is the
  // oldest of them, so it is the one to go and the total stays as it was.
  storage.setCookie(cookieAt("c0", "example.com", 1000));
  EXPECT_EQ(storage.cookies().size(), 181u);
  EXPECT_FALSE(holds(storage, "c0"));  // the oldest of its domain, though just stored
  // Over the bound again, this time with the newest: "c1", created at 1001, is now the oldest of
  // the domain and makes room.
  storage.setCookie(cookieAt("c181", "example.com", 1181));
  EXPECT_EQ(storage.cookies().size(), 181u);
  EXPECT_FALSE(holds(storage, "c1"));
  EXPECT_TRUE(holds(storage, "c2"));
  EXPECT_TRUE(holds(storage, "c181"));
  EXPECT_TRUE(holds(storage, "other"));  // older, but of another domain
}

TEST(CookieRulesBounds, TheStoreHoldsThreeThousandTheOldestGoesFirst) {
  HTTPCookieStorage storage;
  // Each cookie has a domain of its own, so the bound per domain never applies and only the total
  // can evict. The index is also the creation second, which makes "d0" the oldest.
  for (int i = 0; i < 3000; ++i)
    storage.setCookie(cookieAt("d" + std::to_string(i), "d" + std::to_string(i) + ".example", i));
  ASSERT_EQ(storage.cookies().size(), 3000u);
  // The 3001st cookie, newer than all the others. Only one has to go for it, so "d1" must still be
  // there.
  storage.setCookie(cookieAt("late", "late.example", 5000));
  EXPECT_EQ(storage.cookies().size(), 3000u);
  EXPECT_FALSE(holds(storage, "d0"));
  EXPECT_TRUE(holds(storage, "d1"));
  EXPECT_TRUE(holds(storage, "late"));
}

}  // namespace
}  // namespace ostrel::net
