// Set-Cookie fields and resume data text, as servers and files give them.
// - A cookie read from a Set-Cookie field has a name, no control character in its name or value,
//   a lower-case domain without a leading dot that the response's host belongs to (exactly, for
//   a host-only cookie), and a path that starts with "/"; a store that takes the field offers it
//   back to that host only when it matches.
// - Resume data text that reads back writes the same text again.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <ostrel/net/cookies/http_cookie.h>
#include <ostrel/net/cookies/http_cookie_storage.h>
#include <ostrel/net/resumption/resume_data.h>

#include "fuzz_check.h"

namespace {

// Hosts of the kinds the rules treat apart: a plain name, a name under a public suffix of two
// labels, an IP address.
constexpr const char* kOrigins[] = {"http://www.example.com/a/b", "https://shop.example.co.uk/",
                                    "http://127.0.0.1:8080/x/y"};

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      return true;
  }
  return false;
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void checkSetCookie(std::string_view field, const ostrel::net::URL& origin) {
  const auto now = ostrel::net::HTTPCookie::Clock::now();
  const auto cookie = ostrel::net::parseSetCookie(field, origin, now);
  if (!cookie)
    return;
  FUZZ_REQUIRE(!cookie->name.empty(), "a cookie has a name");
  FUZZ_REQUIRE(!hasControlCharacter(cookie->name) && !hasControlCharacter(cookie->value),
               "a cookie's name and value hold no control character");
  FUZZ_REQUIRE(!cookie->domain.empty() && cookie->domain.front() != '.' &&
                   cookie->domain == lowered(cookie->domain),
               "a cookie's domain is lower case without a leading dot");
  FUZZ_REQUIRE(cookie->path.starts_with("/"), "a cookie's path starts with a slash");
  const std::string host = lowered(origin.host());
  FUZZ_REQUIRE(
      cookie->hostOnly ? cookie->domain == host : ostrel::net::domainMatches(host, cookie->domain),
      "the response's host belongs to the cookie's domain");

  ostrel::net::HTTPCookieStorage store;
  store.setCookiesFromResponseHeaders({{"Set-Cookie", std::string(field)}}, origin);
  for (const auto& stored : store.cookiesForURL(origin))
    FUZZ_REQUIRE(stored.matches(origin), "a store offers only cookies that match the URL");
}

void checkResumeData(std::string_view text) {
  const auto data = ostrel::net::ResumeData::fromSerialized(text);
  if (!data)
    return;
  const auto written = data->serialized();
  FUZZ_REQUIRE(written.has_value(), "resume data that was read can be written");
  const auto again = ostrel::net::ResumeData::fromSerialized(*written);
  FUZZ_REQUIRE(again && again->serialized() == written, "written resume data reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto origin = ostrel::net::URL::parse(kOrigins[data[0] % std::size(kOrigins)]);
  checkSetCookie(text, *origin);
  checkResumeData(text);
  return 0;
}
