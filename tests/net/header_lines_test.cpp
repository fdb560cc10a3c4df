/*
 * Checks the header lines that requestHeaderLines builds for libcurl from a request's fields, and
 * how long a built list is shared. textsOf copies a list into strings so that content and order
 * can be compared, while raw pointers tell whether two calls gave the same list.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ostrel/net/transfer/easy_options.h>

namespace ostrel::net::detail {
namespace {

// A null list gives an empty vector.
std::vector<std::string> textsOf(const HeaderLines& lines) {
  std::vector<std::string> texts;
  for (const curl_slist* line = lines.get(); line != nullptr; line = line->next)
    texts.emplace_back(line->data);
  return texts;
}

TEST(HeaderLines, TheFieldsThenWhatTheTransferDecodesAndNoExpect) {
  struct Case {
    HeaderFields fields;
    std::vector<std::string> lines;
  };
  // To libcurl, "X-Empty;" sends the field with an empty value, whereas "Expect:" keeps that
  // header from being sent. A caller's own accept-encoding, here in lower case, displaces the
  // default line.
  const Case cases[] = {
      {{}, {"Accept-Encoding: gzip, deflate, br, zstd", "Expect:"}},
      {{{"X-One", "1"}, {"X-Empty", ""}},
       {"X-One: 1", "X-Empty;", "Accept-Encoding: gzip, deflate, br, zstd", "Expect:"}},
      {{{"accept-encoding", "identity"}}, {"accept-encoding: identity", "Expect:"}},
  };
  for (const auto& c : cases) {
    const HeaderLines lines = requestHeaderLines(c.fields);
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(textsOf(lines), c.lines);
  }
}

TEST(HeaderLines, RequestsWithTheSameFieldsShareOneList) {
  const HeaderFields fields{{"X-Shared", "yes"}};
  const HeaderLines first = requestHeaderLines(fields);
  const HeaderLines second = requestHeaderLines(fields);
  EXPECT_EQ(first.get(), second.get());
  const HeaderLines other = requestHeaderLines({{"X-Shared", "no"}});
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ(textsOf(other),
            (std::vector<std::string>{"X-Shared: no", "Accept-Encoding: gzip, deflate, br, zstd",
                                      "Expect:"}));
}

TEST(HeaderLines, AHeldListStaysWholeOnceNewerOnesTakeItsPlace) {
  // Holding this list keeps its address from being reused, so the differing pointers at the end
  // prove that a new list was built.
  const HeaderLines held = requestHeaderLines({{"X-Held", "1"}});
  for (int i = 0; i < 20; ++i)
    requestHeaderLines({{"X-Other", std::to_string(i)}});
  EXPECT_EQ(textsOf(held),
            (std::vector<std::string>{"X-Held: 1", "Accept-Encoding: gzip, deflate, br, zstd",
                                      "Expect:"}));
  // Forgotten by its thread: the same fields now make a list of their own.
  EXPECT_NE(requestHeaderLines({{"X-Held", "1"}}).get(), held.get());
}

}  // namespace
}  // namespace ostrel::net::detail
