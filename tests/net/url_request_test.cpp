/*
 * Checks the values that describe a request, a response and a session's configuration: their
 * defaults, how repeated header fields are merged, and that copies don't share state. Nothing is
 * sent, so the URL needs no server behind it.
 */
#include <gtest/gtest.h>

#include <string>

#include <ostrel/net/url_request.h>
#include <ostrel/net/url_response.h>
#include <ostrel/net/url_session_configuration.h>

namespace ostrel::net {
namespace {

// The optional is dereferenced unchecked, so the literal has to be one that parses.
URL exampleURL() {
  return *URL::parse("http://127.0.0.1/x");
}

TEST(URLRequestTest, StartsAsAPlainGet) {
  URLRequest request(exampleURL());
  EXPECT_EQ(request.url(), exampleURL());
  EXPECT_EQ(request.cachePolicy(), CachePolicy::useProtocolCachePolicy);
  EXPECT_EQ(request.timeoutInterval(), 60.0);
  EXPECT_EQ(request.httpMethod(), "GET");
  EXPECT_FALSE(request.httpBody().has_value());
  EXPECT_TRUE(request.allHTTPHeaderFields().empty());
}

// Values join with a bare comma in the order they were added, and the first spelling stays: "a",
// "b" and "c" under three spellings become one X-Token field. A lookup compares the whole name, so
// X-Token2 finds nothing.
TEST(URLRequestTest, AddValueAppendsToAFieldOfAnyLetterCase) {
  URLRequest request(exampleURL());
  request.addValue("a", "X-Token");
  request.addValue("1", "Accept");
  request.addValue("b", "x-token");
  request.addValue("c", "X-TOKEN");
  EXPECT_EQ(request.allHTTPHeaderFields(), (HeaderFields{{"X-Token", "a,b,c"}, {"Accept", "1"}}));
  EXPECT_EQ(request.valueForHTTPHeaderField("x-TOKEN"), "a,b,c");
  EXPECT_EQ(request.valueForHTTPHeaderField("X-Token2"), std::nullopt);
}

// Here the separator is a comma and a space, unlike addValue's. Repeats merge even with another
// field between them, in the order of arrival.
TEST(HTTPURLResponseTest, JoinsRepeatedFieldsUnderTheFirstSpelling) {
  HTTPURLResponse response(exampleURL(), 404,
                           {{"Set-Cookie", "a=1"},
                            {"Content-Type", "text/plain"},
                            {"set-cookie", "b=2"},
                            {"SET-COOKIE", "c=3"}},
                           -1);
  EXPECT_EQ(response.statusCode(), 404);
  EXPECT_EQ(response.expectedContentLength(), -1);
  EXPECT_EQ(response.allHeaderFields(),
            (HeaderFields{{"Set-Cookie", "a=1, b=2, c=3"}, {"Content-Type", "text/plain"}}));
  EXPECT_EQ(response.valueForHTTPHeaderField("content-type"), "text/plain");
}

TEST(URLSessionConfigurationTest, DefaultsAndCopiesAreIndependent) {
  URLSessionConfiguration configuration = URLSessionConfiguration::defaultSessionConfiguration();
  EXPECT_EQ(configuration.requestCachePolicy(), CachePolicy::useProtocolCachePolicy);
  EXPECT_TRUE(configuration.connectionProxyDictionary().empty());
  EXPECT_EQ(configuration.timeoutIntervalForRequest(), 60.0);
  // Seven days, 604800 seconds.
  EXPECT_EQ(configuration.timeoutIntervalForResource(), 7 * 24 * 3600.0);

  // Taken before the setters run, so a copy that shared its storage would show the new proxy and
  // the 0.25 s timeout. The last check does the same for a freshly made default.
  URLSessionConfiguration copy = configuration;
  configuration.setConnectionProxyDictionary(
      {{kCFNetworkProxiesHTTPEnable, int64_t{1}}, {kCFNetworkProxiesHTTPProxy, "127.0.0.1"}});
  configuration.setTimeoutIntervalForRequest(0.25);
  EXPECT_TRUE(copy.connectionProxyDictionary().empty());
  EXPECT_EQ(copy.timeoutIntervalForRequest(), 60.0);
  EXPECT_EQ(URLSessionConfiguration::defaultSessionConfiguration().timeoutIntervalForRequest(),
            60.0);
}

}  // namespace
}  // namespace ostrel::net
