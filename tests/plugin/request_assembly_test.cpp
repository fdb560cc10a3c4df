// How a "request" call becomes what goes over the wire: URL, method, headers, body, session
// settings, and the requests that are refused before anything is sent.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <ostrel/net/url.h>
#include <ostrel/plugin/NumberText.h>
#include <ostrel/plugin/SessionSettings.h>
#include <ostrel/testserver/fixture_server.h>
#include "fixtures/tinyproxy_runner.h"
#include "plugin_harness.h"

namespace ostrel::plugin_test {
namespace {

using host::EncodableMap;
using host::EncodableValue;

// The answer body of /echo for a request: its first line, then its header lines, then the body.
std::string echoOf(PluginHarness& harness, const std::string& key) {
  // The final event must be in before the events are selected, or the joined body could lack its
  // last pieces.
  EXPECT_TRUE(harness.waitForFinal(key));
  std::vector<host::ReceivedCall> events = harness.eventsOf(key);
  EXPECT_EQ(events.back().method, "onComplete");
  return joinedData(events);
}

TEST(RequestURL, IsEncodedOnlyWhenItHoldsNoPercentSign) {
  fixtures::FixtureServer server(serverOptions());
  PluginHarness harness;
  struct Case {
    const char* suffix;
    const char* target;  // as the server receives it; null when the URL is refused
  };
  // Encoding is all or nothing. Without a percent sign the blank becomes %20, "#" becomes %23 and
  // so stays in the query, and each UTF-8 byte is escaped by itself. With one, the text is taken
  // as it stands: "%20" does not turn into "%2520", and a raw blank beside it or the malformed
  // "%zz" makes the URL an error.
  const Case cases[] = {
      {"/path/a b", "/path/a%20b"},
      {"/path/a%20b", "/path/a%20b"},
      {"/path?q=1#part", "/path?q=1%23part"},
      {"/path/\xC3\xA9t\xC3\xA9", "/path/%C3%A9t%C3%A9"},
      {"/path/a%20b c", nullptr},
      {"/path/%zz", nullptr},
  };
  // Counts the accepted cases only. Waiting for ++sent requests therefore waits for the one just
  // made, and the comparison after the loop shows that no refused URL reached the server.
  std::size_t sent = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.suffix);
    const std::string key = std::string("url ") + each.suffix;
    const std::string url = server.url(each.suffix);
    harness.request(key, url);
    ASSERT_TRUE(harness.waitForFinal(key));
    std::vector<host::ReceivedCall> events = harness.eventsOf(key);
    if (each.target == nullptr) {
      ASSERT_EQ(methodsOf(events), std::vector<std::string>{"onError"});
      // The error names the URL as the caller gave it, not an encoded form.
      EXPECT_EQ(textField(events[0], "error"), "Url Error " + url);
      continue;
    }
    ASSERT_TRUE(server.waitForRequests(++sent, kDeadline));
    EXPECT_EQ(server.requests().back().target, each.target);
  }
  EXPECT_EQ(server.requestCount(), sent);
}

// Encoding a URL that holds no percent sign leaves the brackets of an IPv6 host alone.
TEST(RequestURL, AnIPv6HostKeepsItsBracketsWhenTheRestIsEncoded) {
  // Optional, so that the constructor can throw inside the try block while the server itself lives
  // on to the end of the test.
  std::optional<fixtures::FixtureServer> server;
  fixtures::FixtureServer::Options options = serverOptions();
  options.address = "::1";
  try {
    server.emplace(options);
  } catch (const std::runtime_error& error) {
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1): " << error.what();
  }
  PluginHarness harness;
  const std::string url = server->url("/path/a b");
  ASSERT_TRUE(url.starts_with("http://[::1]:")) << url;
  harness.request("ipv6", url);
  ASSERT_TRUE(harness.waitForFinal("ipv6"));
  const std::vector<host::ReceivedCall> events = harness.eventsOf("ipv6");
  // The message after << is evaluated only when the check fails, so textField does not complain
  // about a completed event that has no "error".
  ASSERT_EQ(events.back().method, "onComplete") << textField(events.back(), "error");
  ASSERT_EQ(server->requestCount(), 1u);
  EXPECT_EQ(server->requests().back().target, "/path/a%20b");
}

// A URL longer than a transfer takes, as given or once encoded, is refused before anything is
// sent, and its error names it once; one of exactly that length goes out and is answered.
TEST(RequestURL, AURLLongerThanATransferTakesIsAUrlError) {
  fixtures::FixtureServer server(serverOptions());
  PluginHarness harness;
  const std::string base = server.url("/path/");
  // Padding by the limit minus the base gives exactly kMaxURLLength bytes, so a single further
  // byte is enough to be refused.
  const std::string longest = base + std::string(net::kMaxURLLength - base.size(), 'a');
  // The second URL is short enough as given and too long only after encoding, where each blank
  // grows to the three bytes "%20". If the limit were 9000 and the base 30 bytes, 3000 blanks
  // would make 3030 bytes as given and 9030 once encoded.
  const std::pair<const char*, std::string> refused[] = {
      {"one byte too long", longest + "a"},
      {"too long once encoded", base + std::string(net::kMaxURLLength / 3, ' ')},
  };
  for (const auto& [key, url] : refused) {
    harness.request(key, url);
    ASSERT_TRUE(harness.waitForFinal(key));
    const std::vector<host::ReceivedCall> events = harness.eventsOf(key);
    ASSERT_EQ(methodsOf(events), std::vector<std::string>{"onError"}) << key;
    // Compared inside EXPECT_TRUE, so a failure names the case without printing two very long
    // strings.
    EXPECT_TRUE(textField(events[0], "error") == "Url Error " + url) << key;
  }
  harness.request("longest", longest);
  ASSERT_TRUE(harness.waitForFinal("longest"));
  const std::vector<host::ReceivedCall> events = harness.eventsOf("longest");
  ASSERT_EQ(events.front().method, "onResponse");
  EXPECT_EQ(integerField(events.front(), "statusCode"), 414);  // more than the server reads
  // An HTTP error status is still an answer: it arrives as "onResponse" and ends with
  // "onComplete", not with "onError".
  EXPECT_EQ(events.back().method, "onComplete");
}

// A URL holding a percent sign is used as given, so nothing but the parser stands between a
// NUL inside the address and the transfer.
TEST(RequestURL, AnIPLiteralHoldingANulIsAUrlError) {
  PluginHarness harness;
  const std::string url("http://[::1\0 anything]/a%20b", 28);
  harness.request("nul", url);
  ASSERT_TRUE(harness.waitForFinal("nul"));
  std::vector<host::ReceivedCall> events = harness.eventsOf("nul");
  ASSERT_EQ(methodsOf(events), std::vector<std::string>{"onError"});
  // `url` is a std::string of 28 bytes, so this also checks that the error text is not cut off at
  // the NUL.
  EXPECT_EQ(textField(events[0], "error"), "Url Error " + url);
}

// The empty map is checked inside request; what remains here is the single "onError", whose text
// ends right after the blank because there is no URL to name.
TEST(RequestURL, EmptyURLIsReportedAndAnsweredWithAnEmptyMap) {
  PluginHarness harness;
  harness.request("empty url", "");
  ASSERT_TRUE(harness.waitForFinal("empty url"));
  std::vector<host::ReceivedCall> events = harness.eventsOf("empty url");
  ASSERT_EQ(methodsOf(events), std::vector<std::string>{"onError"});
  EXPECT_EQ(textField(events[0], "error"), "Url Error ");
}

TEST(RequestFields, MethodIsUpperCasedAndHeadersAreAddedCaseInsensitively) {
  fixtures::FixtureServer server(serverOptions());
  PluginHarness harness;
  const std::string url = server.url("/echo");
  const std::pair<const char*, const char*> methods[] = {
      {"get", "GET /echo\n"}, {"Delete", "DELETE /echo\n"}, {"option\u017F", "OPTIONS /echo\n"}};
  for (const auto& [method, firstLine] : methods) {
    // The method doubles as the request's key, which keeps the three echoes apart.
    harness.request(method, url, {{"method", method}});
    EXPECT_TRUE(echoOf(harness, method).starts_with(firstLine)) << method;
  }

  // "X-Merge" and "x-merge" are two keys in the map but one header field on the wire, so their
  // values are joined as "1,2". The integer 1 is sent as the text "1".
  harness.request("headers", url,
                  {{"headers", EncodableMap{{"X-Merge", "1"}, {"x-merge", "2"}, {"X-Int", 1}}}});
  const std::string echo = echoOf(harness, "headers");
  // The newlines on both sides make this match a whole header line, so a longer value such as
  // "1,2,3" would not pass.
  EXPECT_NE(echo.find("\nX-Merge: 1,2\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\nX-Int: 1\n"), std::string::npos) << echo;
}

TEST(RequestFields, TypedDataBodyIsSentAsItsRawBytes) {
  fixtures::FixtureServer server(serverOptions());
  PluginHarness harness;
  harness.request("body", server.url("/echo"),
                  {{"method", "post"}, {"body", std::vector<int32_t>{1, 0x41424344}}});
  const std::string echo = echoOf(harness, "body");
  // The elements go out as they lie in memory, four bytes each with the lowest first: 1 becomes 01
  // 00 00 00, and 0x41424344 becomes 44 43 42 41. The length 10 counts two newlines and these
  // eight bytes, and is needed because the zero bytes would otherwise end the string.
  EXPECT_TRUE(echo.ends_with(std::string("\n\n\x01\x00\x00\x00\x44\x43\x42\x41", 10))) << echo;
}

TEST(RequestRefusal, FieldsThatCouldInjectIntoTheMessageAreNeverSent) {
  fixtures::FixtureServer server(serverOptions());
  PluginHarness harness;
  struct Case {
    const char* name;
    EncodableMap extra;
    const char* error;
  };
  // Each case breaks one field, and the error quotes the offending name or method. A value with
  // both CR and LF is reported for the CR, which comes first. The NUL value has an explicit length
  // so that the NUL stays in it. An empty method is an error of its own: request does not replace
  // it with "GET", since the entry exists.
  const Case cases[] = {
      {"name with a blank",
       {{"headers", EncodableMap{{"X Bad", "1"}}}},
       "Invalid header field name \"X Bad\": not an HTTP token"},
      {"empty name",
       {{"headers", EncodableMap{{"", "1"}}}},
       "Invalid header field name \"\": not an HTTP token"},
      {"value with CR LF",
       {{"headers", EncodableMap{{"X-A", "1\r\nInjected: yes"}}}},
       "Invalid value for header field \"X-A\": contains CR"},
      {"value with LF",
       {{"headers", EncodableMap{{"X-A", "1\nInjected: yes"}}}},
       "Invalid value for header field \"X-A\": contains LF"},
      {"value with NUL",
       {{"headers", EncodableMap{{"X-A", std::string("1\0", 2)}}}},
       "Invalid value for header field \"X-A\": contains NUL"},
      {"method with a request line",
       {{"method", "GET /other HTTP/1.1\r\nX:"}},
       "Invalid HTTP method \"GET /other HTTP/1.1\r\nX:\": not an HTTP token"},
      {"empty method", {{"method", ""}}, "Invalid HTTP method \"\": not an HTTP token"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // The URL is the same good one for all cases, so a refusal can only come from `extra`.
    harness.request(each.name, server.url("/echo"), each.extra);
    ASSERT_TRUE(harness.waitForFinal(each.name));
    std::vector<host::ReceivedCall> events = harness.eventsOf(each.name);
    ASSERT_EQ(methodsOf(events), std::vector<std::string>{"onError"});
    EXPECT_EQ(textField(events[0], "error"), each.error);
  }
  // A valid request sent after all of them is the first the server sees.
  harness.request("valid", server.url("/echo"));
  // Called for its wait and its check of "onComplete"; the body itself does not matter here.
  echoOf(harness, "valid");
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(SessionSettings, ProxyAndTimeoutsFollowTheArguments) {
  using net::ProxyDictionary;
  struct Case {
    const char* name;
    std::optional<std::string> proxyHost;
    std::optional<int64_t> proxyPort;
    std::optional<double> timeout;
    ProxyDictionary proxies;
    double seconds;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ProxyDictionary none;
  // A missing, zero, negative or NaN timeout gives 120 seconds, and 0.5 is kept. NaN has its own
  // case because it compares false with every number, so a check for "zero or less" would let it
  // through. An empty host means no proxy even when a port is given. A host without a port gets 80
  // for HTTP and 443 for HTTPS, while a given port serves both.
  const Case cases[] = {
      {"nothing given", std::nullopt, 8888, std::nullopt, none, 120.0},
      {"empty host", "", 8888, 0.0, none, 120.0},
      {"host without port", "proxy.test", std::nullopt, -1.0,
       ProxyDictionary{{"HTTPEnable", int64_t{1}},
                       {"HTTPProxy", "proxy.test"},
                       {"HTTPPort", int64_t{80}},
                       {"HTTPSProxy", "proxy.test"},
                       {"HTTPSPort", int64_t{443}}},
       120.0},
      {"host and port", "proxy.test", 8888, 0.5,
       ProxyDictionary{{"HTTPEnable", int64_t{1}},
                       {"HTTPProxy", "proxy.test"},
                       {"HTTPPort", int64_t{8888}},
                       {"HTTPSProxy", "proxy.test"},
                       {"HTTPSPort", int64_t{8888}}},
       0.5},
      {"not a number", std::nullopt, std::nullopt, nan, none, 120.0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // One timeout is passed for both timeout parameters, so both intervals are expected to come
    // out the same.
    net::URLSessionConfiguration configuration = plugin::makeSessionConfiguration(
        each.proxyHost, each.proxyPort, each.timeout, each.timeout);
    EXPECT_EQ(configuration.requestCachePolicy(), net::CachePolicy::reloadIgnoringLocalCacheData);
    // The dictionaries are compared whole, so an additional key fails the test just as a missing
    // one does.
    EXPECT_EQ(configuration.connectionProxyDictionary(), each.proxies);
    EXPECT_EQ(configuration.timeoutIntervalForRequest(), each.seconds);
    EXPECT_EQ(configuration.timeoutIntervalForResource(), each.seconds);
  }
}

TEST(SessionSettings, ProxyPortGivenAsWholeDoubleReachesTheProxy) {
  fixtures::FixtureServer server(serverOptions());
  fixtures::TinyproxyRunner proxy;
  PluginHarness harness;
  harness.request("proxied", server.url("/echo"),
                  {{"proxyHost", "127.0.0.1"}, {"proxyPort", static_cast<double>(proxy.port())}});
  echoOf(harness, "proxied");
  // The echo would look the same over a direct connection, so the proxy itself is asked. A client
  // sends a plain HTTP proxy the full URL in the request line, hence the whole URL after "GET ".
  EXPECT_TRUE(proxy.forwarded("GET " + server.url("/echo")));
}

TEST(SessionSettings, ConnectTimeoutEndsAStalledRequest) {
  fixtures::FixtureServer server(serverOptions());
  PluginHarness harness;
  // An integer timeout counts as seconds just as a double does.
  const std::pair<const char*, EncodableValue> timeouts[] = {{"half a second", 0.5},
                                                             {"one second", 1}};
  // Both requests are started before either is waited for, so their timeouts run side by side.
  for (const auto& [key, timeout] : timeouts) {
    harness.request(key, server.url("/stall-headers"), {{"connectTimeout", timeout}});
  }
  for (const auto& [key, timeout] : timeouts) {
    SCOPED_TRACE(key);
    // The search starts at the first recorded event, so a timeout that arrived while the loop
    // waited for the other key is still found.
    std::optional<std::size_t> final = harness.waitForFinal(key);
    ASSERT_TRUE(final);
    const std::string error = textField(harness.events()[*final], "error");
    // -1001 is the timed-out code of NSURLErrorDomain. Just the start and the end are compared,
    // which leaves the description in between free to vary.
    EXPECT_TRUE(error.starts_with("Optional(Error Domain=NSURLErrorDomain Code=-1001 ")) << error;
    EXPECT_TRUE(error.ends_with(")")) << error;
  }
  // Comes after both errors are in: letting the server answer sooner could complete a request that
  // is meant to time out.
  server.releaseStalls();
}

TEST(NumberText, ShortestRoundTripWithOneDecimalOnWholeNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // The text is the shortest that reads back as the same double: 2.0 / 3.0 ends in 6 because a
  // final 7 would read back as the next double up. Whole numbers get ".0", as in "100000.0". The
  // exponent form starts between 0.0001 and 0.00001 at the small end, is in use at 1e16, and takes
  // no ".0".
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.0 / 3.0, "0.6666666666666666"},
      {-1000.0, "-1000.0"},
      {100000.0, "100000.0"},
      {0.0, "0.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e16, "1e+16"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(plugin::shortestText(value), text);
}

}  // namespace
}  // namespace ostrel::plugin_test
