// Response heads as the transport hands their lines over, the cookies they set, and a cookie jar.
// - Only a head's first line sets its status (the first of a hop, or the first after a 1xx); no
//   later line changes it. A head holds no more fields than the bound, states no two lengths
//   when it ends, and says why when it is refused.
// - The store that takes the head's Set-Cookie fields and then the jar text writes a jar that
//   reads back to the same cookies and is written the same again; every cookie follows the rules
//   and the Cookie field for the response's URL holds no control character.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel/net/cookies/http_cookie.h>
#include <ostrel/net/cookies/http_cookie_storage.h>
#include <ostrel/net/transfer/decimal_number.h>
#include <ostrel/net/transfer/response_head.h>

#include "fuzz_check.h"

namespace {

using ostrel::net::HTTPCookie;
using ostrel::net::HTTPCookieStorage;
using ostrel::net::detail::ResponseHead;

constexpr const char* kOrigins[] = {"http://www.example.com/a/b", "https://shop.example.co.uk/",
                                    "http://127.0.0.1:8080/x/y"};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Whether every Content-Length value of `fields` (each field may list several) states one
// length: equal numbers, or equal text.
bool oneLength(const ostrel::net::HeaderFields& fields) {
  std::optional<std::string_view> first;
  for (const auto& [name, value] : fields) {
    if (lowered(name) != "content-length")
      continue;
    std::string_view rest = value;
    for (bool more = true; more;) {
      const auto comma = rest.find(',');
      const std::string_view length = trimmed(rest.substr(0, comma));
      more = comma != std::string_view::npos;
      rest = more ? rest.substr(comma + 1) : std::string_view();
      if (!first) {
        first = length;
        continue;
      }
      const auto a = ostrel::net::decimalNumber(*first);
      const auto b = ostrel::net::decimalNumber(length);
      if (a && b ? *a != *b : *first != length)
        return false;
    }
  }
  return true;
}

// Feeds the lines of `text` to a head until it ends for good; returns the text after the line
// that ended it (all of it used: empty), and the head's fields when it ended as a response or
// redirect.
std::string_view takeHead(std::string_view text, ostrel::net::HeaderFields& setFields) {
  ResponseHead head;
  head.requestGoingOut();
  bool statusNext = true;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line =
        text.substr(0, newline == std::string_view::npos ? text.size() : newline + 1);
    text.remove_prefix(line.size());
    const int statusBefore = head.status();
    const auto end = head.take(line);
    FUZZ_REQUIRE(statusNext || head.status() == statusBefore,
                 "only the first line of a head sets its status");
    FUZZ_REQUIRE(head.fields().size() <= ResponseHead::kMaxFields,
                 "a head holds no more fields than its bound");
    statusNext = end == ResponseHead::End::interim;
    if (!end || *end == ResponseHead::End::interim)
      continue;
    if (*end == ResponseHead::End::refused) {
      FUZZ_REQUIRE(!head.refusal().empty(), "a refused head says why");
      return text;
    }
    FUZZ_REQUIRE(oneLength(head.fields()), "a head that ends states one length at most");
    setFields = head.fields();
    return text;
  }
  return text;
}

// The cookies of a store that stay past `soon` (seconds since the epoch), so that none expires
// between a save and a load.
std::vector<HTTPCookie> lasting(const HTTPCookieStorage& store, time_t soon) {
  std::vector<HTTPCookie> kept;
  for (auto& cookie : store.cookies()) {
    // In whole seconds, as a jar holds them: a cookie due within a second of `soon` is kept or
    // dropped alike in both stores.
    if (!cookie.expiresDate || HTTPCookie::Clock::to_time_t(*cookie.expiresDate) > soon)
      kept.push_back(std::move(cookie));
  }
  return kept;
}

bool sameCookies(const std::vector<HTTPCookie>& a, const std::vector<HTTPCookie>& b) {
  if (a.size() != b.size())
    return false;
  const auto seconds = [](const HTTPCookie& cookie) {
    return cookie.expiresDate ? HTTPCookie::Clock::to_time_t(*cookie.expiresDate) : time_t{0};
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].value != b[i].value || a[i].domain != b[i].domain ||
        a[i].path != b[i].path || a[i].secure != b[i].secure || a[i].httpOnly != b[i].httpOnly ||
        a[i].hostOnly != b[i].hostOnly || a[i].isSessionOnly() != b[i].isSessionOnly() ||
        seconds(a[i]) != seconds(b[i]))
      return false;
  }
  return true;
}

void checkJar(const ostrel::net::HeaderFields& setFields, std::string_view jar,
              const ostrel::net::URL& origin) {
  HTTPCookieStorage first;
  first.setCookiesFromResponseHeaders(setFields, origin);
  first.addNetscapeText(jar);
  for (const auto& cookie : first.cookies())
    FUZZ_REQUIRE(ostrel::net::followsCookieRules(cookie), "a store keeps cookies of the rules");
  if (const auto field = first.cookieHeaderForURL(origin)) {
    for (const char c : *field) {
      const auto byte = static_cast<unsigned char>(c);
      FUZZ_REQUIRE(byte >= 0x20 && byte != 0x7f, "a Cookie field holds no control character");
    }
  }
  const std::string saved = first.netscapeText();
  HTTPCookieStorage second;
  second.addNetscapeText(saved);
  FUZZ_REQUIRE(second.netscapeText() == saved, "a saved jar loaded again saves the same");
  // One moment for both stores: a cookie that expires an hour from now must not be kept in one
  // and dropped in the other because the clock moved between the two looks.
  const time_t soon =
      HTTPCookie::Clock::to_time_t(HTTPCookie::Clock::now() + std::chrono::hours(1));
  FUZZ_REQUIRE(sameCookies(lasting(first, soon), lasting(second, soon)),
               "a saved jar loads back to the same cookies");
}

}  // namespace

// Input: a byte that picks the response's URL, then head lines and, after the line that ends the
// head, the text of a cookie jar.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const auto origin = ostrel::net::URL::parse(kOrigins[data[0] % std::size(kOrigins)]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  ostrel::net::HeaderFields setFields;
  const std::string_view jar = takeHead(text, setFields);
  checkJar(setFields, jar, *origin);
  return 0;
}
