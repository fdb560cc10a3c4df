/*
 * Checks which texts URL::parse accepts and how it splits them, how file paths turn into file URLs
 * and back, and how percent escapes are removed and added. Parameterized suites run a single
 * assertion over a table of texts, while the plain tests look at one behaviour at a time. The last
 * test joins the two halves: it encodes a text with the query character set and hands the result
 * to the parser.
 */
#include <ostrel/net/url.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/case_name.h"

namespace ostrel::net {
namespace {

struct ParseCase {
  const char* text;
  bool parses;
};

class URLParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(URLParseTest, AcceptsOnlyURIReferences) {
  EXPECT_EQ(URL::parse(GetParam().text).has_value(), GetParam().parses) << GetParam().text;
}

// The accepted texts come first. "%FF" is a well-formed escape and parses although the byte is not
// UTF-8, while "%zz" and "%4" are not escapes at all. An empty port is allowed, but 65536 is one
// more than 16 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Texts, URLParseTest,
    ::testing::Values(ParseCase{"http://example.com/a?b=c#d", true},
                      ParseCase{"https://user:pw@127.0.0.1:8443/x/y", true},
                      ParseCase{"http://[::1]:80/", true}, ParseCase{"http://[v1.fe]/", true},
                      ParseCase{"file:///tmp/a%20b", true}, ParseCase{"example.com/path", true},
                      ParseCase{"/absolute/path", true}, ParseCase{"?only=query", true},
                      ParseCase{"mailto:a@b", true}, ParseCase{"http://h/%E2%82%AC", true},
                      ParseCase{"http://h/%FF", true}, ParseCase{"http://h:/", true},
                      ParseCase{"", false}, ParseCase{"http://h/a b", false},
                      ParseCase{"http://h/a\tb", false}, ParseCase{"http://h/\x7f", false},
                      ParseCase{"http://h/\xc3\xa9", false}, ParseCase{"http://h/%zz", false},
                      ParseCase{"http://h/%4", false}, ParseCase{"http://h/a#b#c", false},
                      ParseCase{"http://[::1/", false}, ParseCase{"http://[zz]/", false},
                      ParseCase{"http://h:8x/", false}, ParseCase{"http://h:65536/", false},
                      ParseCase{"1http://h/", false}, ParseCase{":no-scheme", false},
                      ParseCase{"http://a@b@c/", false}, ParseCase{"http://h/a\"b", false},
                      ParseCase{"http://h/{x}", false}),
    fixtures::NamedByText());

// What an address parser reading C strings would stop at must not make a literal look valid.
TEST(URLTest, AnIPLiteralHoldsNothingButItsAddress) {
  using namespace std::string_view_literals;
  for (auto text : {"http://[::1\0 anything]/"sv, "http://[::1\0]/"sv, "http://[\0::1]/"sv,
                    "http://[::1 ]/"sv, "http://[ ::1]/"sv}) {
    EXPECT_FALSE(URL::parse(text).has_value()) << text.size();
  }
  // The counterpart to the rejections above: an IPv6 address with a dotted IPv4 tail is still a
  // valid literal.
  EXPECT_TRUE(URL::parse("http://[::ffff:127.0.0.1]:1/"sv).has_value());
}

TEST(URLTest, FindsTheIPLiteralHostWhereTheParserLooksForAHost) {
  // The result keeps its brackets and is not validated, so "[::1 a]" comes back although no
  // address looks like that. It is empty when the bracket stands outside the authority, when no
  // "//" precedes it, or when it is never closed.
  const std::pair<const char*, const char*> cases[] = {
      {"http://[::1]:8080/x", "[::1]"},
      {"//u:p@[v1.x]/", "[v1.x]"},
      {"http://[::1 a]/b c", "[::1 a]"},
      {"http://h/[::1]", ""},
      {"http://h?[::1]", ""},
      {"http://u@h/[::1]", ""},
      {"http://[::1/", ""},
      {"[::1]/x", ""},
      {"http:[::1]/x", ""},
  };
  for (const auto& [text, host] : cases)
    EXPECT_EQ(ipLiteralHost(text), host) << text;
}

TEST(URLTest, ExposesItsComponents) {
  auto url = URL::parse("HTTPS://user@[::1]:8443/a%20b/c?q=1&r=/?#frag");
  ASSERT_TRUE(url.has_value());
  // The full text stays as given, with its upper-case scheme, whereas scheme() returns it in lower
  // case.
  EXPECT_EQ(url->absoluteString(), "HTTPS://user@[::1]:8443/a%20b/c?q=1&r=/?#frag");
  EXPECT_EQ(url->scheme(), "https");
  // The brackets are dropped here, unlike in the result of ipLiteralHost.
  EXPECT_EQ(url->host(), "::1");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a%20b/c");
  // The query runs from the first question mark to the number sign, so a later slash or question
  // mark belongs to it.
  EXPECT_EQ(url->query(), "q=1&r=/?");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_FALSE(url->isFileURL());
}

TEST(URLTest, ARelativeReferenceHasNoSchemeOrHost) {
  // Without a scheme or a leading "//" the whole text is a path, even when it starts like a host
  // name.
  auto relative = URL::parse("example.com/a");
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->scheme(), "");
  EXPECT_EQ(relative->host(), "");
  EXPECT_EQ(relative->port(), std::nullopt);
  EXPECT_EQ(relative->path(), "example.com/a");
  EXPECT_EQ(relative->query(), std::nullopt);
}

TEST(URLTest, AColonInTheFirstSegmentEndsAScheme) {
  // No "//" follows the colon, so there is no authority, and 8080 opens the path instead of being
  // a port.
  auto url = URL::parse("localhost:8080/x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "localhost");
  EXPECT_EQ(url->host(), "");
  EXPECT_EQ(url->path(), "8080/x");
}

TEST(URLTest, FileURLsRoundTripPaths) {
  // The paths cover characters that have a meaning in URLs, a non-ASCII letter, and a byte that is
  // not valid UTF-8.
  for (std::string path : {"/tmp/plain", "/tmp/with space/é#?%.bin", "/tmp/\xff-not-utf8"}) {
    URL url = URL::fileURLWithPath(path);
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.absoluteString().rfind("file:///tmp/", 0), 0u) << url.absoluteString();
    // The path comes back byte for byte, even with the lone 0xFF that removingPercentEncoding
    // refuses.
    EXPECT_EQ(url.filePath(), path);
    ASSERT_TRUE(URL::parse(url.absoluteString()).has_value());
  }
  EXPECT_EQ(URL::fileURLWithPath("/a b#c").absoluteString(), "file:///a%20b%23c");
}

TEST(URLTest, RelativeFilePathsStartAtTheCurrentDirectory) {
  EXPECT_EQ(URL::fileURLWithPath("relative.txt").filePath(),
            (std::filesystem::current_path() / "relative.txt").string());
}

struct DecodeCase {
  const char* text;
  std::optional<std::string> decoded;
};

class PercentDecodingTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodingTest, DecodesValidEscapesToUTF8) {
  EXPECT_EQ(removingPercentEncoding(GetParam().text), GetParam().decoded) << GetParam().text;
}

// Decoding runs once, so "%25zz" gives "%zz" and stops there. Well-formed escapes still fail when
// their bytes are not UTF-8: C0 AF is an overlong slash, ED A0 80 a surrogate, and F4 90 80 80
// lies above U+10FFFF.
INSTANTIATE_TEST_SUITE_P(
    Texts, PercentDecodingTest,
    ::testing::Values(DecodeCase{"plain", "plain"}, DecodeCase{"a%20b%2fc", "a b/c"},
                      DecodeCase{"%E2%82%AC", "\xe2\x82\xac"}, DecodeCase{"%25zz", "%zz"},
                      DecodeCase{"", ""}, DecodeCase{"%zz", std::nullopt},
                      DecodeCase{"100%", std::nullopt}, DecodeCase{"%4", std::nullopt},
                      DecodeCase{"%FF", std::nullopt}, DecodeCase{"%C3", std::nullopt},
                      DecodeCase{"%C0%AF", std::nullopt}, DecodeCase{"%ED%A0%80", std::nullopt},
                      DecodeCase{"%F4%90%80%80", std::nullopt}),
    fixtures::NamedByText());

struct EncodeCase {
  const char* text;
  std::optional<std::string> encoded;
};

class QueryEncodingTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(QueryEncodingTest, EscapesWhatAQueryCannotHold) {
  EXPECT_EQ(addingPercentEncoding(GetParam().text, CharacterSet::urlQueryAllowed()),
            GetParam().encoded)
      << GetParam().text;
}

// The percent sign is itself escaped, so encoding a text twice changes it again: "%20" would
// become "%2520". Non-ASCII characters are escaped byte by byte, and text that is not UTF-8 gives
// no result.
INSTANTIATE_TEST_SUITE_P(
    Texts, QueryEncodingTest,
    ::testing::Values(EncodeCase{"http://h:1/p?a=b&c=d;e,f+g*h!i$j'k(l)m~n_o.p-q@r/s?t",
                                 "http://h:1/p?a=b&c=d;e,f+g*h!i$j'k(l)m~n_o.p-q@r/s?t"},
                      EncodeCase{"http://h/a b", "http://h/a%20b"},
                      EncodeCase{"http://h/p#frag", "http://h/p%23frag"},
                      EncodeCase{"http://h/caf\xc3\xa9/\xe2\x82\xac",
                                 "http://h/caf%C3%A9/%E2%82%AC"},
                      EncodeCase{"%\"<>[]\\^`{|}", "%25%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
                      EncodeCase{"\x01\x7f", "%01%7F"}, EncodeCase{"bad\xff", std::nullopt}),
    fixtures::NamedByText());

// A text holding no percent sign is encoded whole before parsing; one that holds escapes is
// parsed as given. These are the outcomes callers rely on.
TEST(URLTest, EncodedTextsParseAsOneURL) {
  // The number sign becomes "%23" before parsing, so it stays in the path and starts no fragment.
  auto hashed = URL::parse(*addingPercentEncoding("http://h/a#b", CharacterSet::urlQueryAllowed()));
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->path(), "/a%23b");
  EXPECT_EQ(hashed->fragment(), std::nullopt);

  auto blank = URL::parse(*addingPercentEncoding("http://h/a b", CharacterSet::urlQueryAllowed()));
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->absoluteString(), "http://h/a%20b");

  EXPECT_TRUE(URL::parse("http://h/a%20b").has_value());
  // One valid escape does not excuse the raw space after it.
  EXPECT_FALSE(URL::parse("http://h/a%20b c").has_value());
}

}  // namespace
}  // namespace ostrel::net
