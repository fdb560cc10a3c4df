/*
 * Runs tables of cases through two text helpers of the command-line tool: formatWriteOut, which
 * fills a format from a WriteOutValues, and WireTrace::shownLine, which decides how much of a
 * header line may be shown.
 */
#include "commands/write_out.h"

#include <gtest/gtest.h>

#include "terminal/wire_trace.h"

namespace ostrel {
namespace {

TEST(WriteOut, ReplacesCurlsVariablesAndEscapes) {
  const WriteOutValues values{.httpCode = 404,
                              .sizeDownload = 1234,
                              .timeTotal = 0.25,
                              .urlEffective = "http://h/x",
                              .contentType = "text/plain",
                              .exitCode = 22};
  struct Case {
    const char* format;
    std::string text;
    std::vector<std::string> unknown;
  };
  // The doubled backslashes reach the formatter as a backslash and a letter, and it makes the
  // control character. An unknown variable leaves nothing in the text but is reported by name; a
  // lone percent sign, an unclosed "%{" and an unknown escape stay as written.
  const Case cases[] = {
      {"%{http_code}", "404", {}},
      {"%{response_code}\\n", "404\n", {}},
      {"%{size_download} %{time_total}", "1234 0.250000", {}},
      {"%{url_effective}\\t%{content_type}\\r", "http://h/x\ttext/plain\r", {}},
      {"%{exitcode}%%", "22%", {}},
      {"a%{what}b%{http_code}", "ab404", {"what"}},
      {"100% %{", "100% %{", {}},
      {"\\x", "\\x", {}},
  };
  for (const auto& c : cases) {
    const auto out = formatWriteOut(c.format, values);
    EXPECT_EQ(out.text, c.text) << c.format;
    EXPECT_EQ(out.unknown, c.unknown) << c.format;
  }
  // The code is padded to three digits, so values left at their defaults give "000" and not "0".
  EXPECT_EQ(formatWriteOut("%{http_code}", WriteOutValues{}).text, "000");
}

TEST(WireTrace, HidesCredentialValuesUnlessAsked) {
  struct Case {
    const char* line;
    const char* hidden;
  };
  // Header names match whole and in any case, so "Set-Cookie2" stays as it is. An authorization
  // scheme is kept only when something follows it: a lone "token" could itself be the credential.
  const Case cases[] = {
      {"Authorization: Basic ZG9yYTpzZWNyZXQ=", "Authorization: Basic <hidden>"},
      {"authorization:Bearer abc.def", "authorization: Bearer <hidden>"},
      {"Proxy-Authorization: Basic eDp5", "Proxy-Authorization: Basic <hidden>"},
      {"Authorization: token", "Authorization: <hidden>"},
      {"Cookie: a=b; c=d", "Cookie: <hidden>"},
      {"COOKIE: a b", "COOKIE: <hidden>"},
      {"Set-Cookie: session=id-dora; Path=/; HttpOnly", "Set-Cookie: <hidden>"},
      {"set-cookie:a=b", "set-cookie: <hidden>"},
      {"Set-Cookie2: x", "Set-Cookie2: x"},
      {"X-Authorization-Hint: none", "X-Authorization-Hint: none"},
      {"GET /private HTTP/1.1", "GET /private HTTP/1.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WireTrace::shownLine(c.line, false), c.hidden) << c.line;
    EXPECT_EQ(WireTrace::shownLine(c.line, true), c.line) << c.line;
  }
}

}  // namespace
}  // namespace ostrel
