/*
 * Keeps cookies in a mutex-guarded collection and converts them to and from Cookie fields and
 * tab-separated text. Cookies from response headers and from text both go through setCookie, so
 * one rule check covers both. Reads purge expired cookies first and return copies, from which the
 * header and text are built after the lock is released. The mutex is not recursive, so methods
 * that call other public methods must not hold it.
 */
#include <ostrel/net/cookies/http_cookie_storage.h>

#include <algorithm>
#include <variant>

#include <ostrel/files/whole_file.h>
#include <ostrel/net/cookies/cookie_collection.h>
#include <ostrel/net/transfer/decimal_number.h>
#include <ostrel/net/url_request.h>

namespace ostrel::net {
namespace {

constexpr std::string_view kNetscapeHeader = "# Netscape HTTP Cookie File\n";
constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

// Keeps empty fields: "a\t\tb" gives "a", "" and "b", and a line without tabs gives one field. A
// cookie with an empty value therefore still has seven fields, as long as its last tab is there.
std::vector<std::string_view> tabFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos)
      return fields;
    line.remove_prefix(tab + 1);
  }
}

// One line of a Netscape cookie file: domain, include-subdomains, path, secure, expiry
// (seconds since 1970, 0 for a session cookie), name, value; "#HttpOnly_" before the domain
// marks an HttpOnly cookie. Nothing for a line that is not a cookie.
std::optional<HTTPCookie> netscapeCookie(std::string_view line) {
  HTTPCookie cookie;
  // Tested before the plain '#' case, because the prefix also starts with '#' and such cookies
  // would otherwise be dropped as comments.
  if (line.starts_with(kHttpOnlyPrefix)) {
    cookie.httpOnly = true;
    line.remove_prefix(kHttpOnlyPrefix.size());
  } else if (line.starts_with('#')) {
    return std::nullopt;
  }
  const auto fields = tabFields(line);
  // A tab inside a value makes an eighth field, so that line is refused rather than cut short.
  if (fields.size() != 7)
    return std::nullopt;
  std::string_view domain = fields[0];
  const bool leadingDot = domain.starts_with('.');
  if (leadingDot)
    domain.remove_prefix(1);
  const auto expires = decimalNumber(fields[4]);
  if (domain.empty() || !fields[2].starts_with('/') || fields[5].empty() || !expires)
    return std::nullopt;
  cookie.domain = asciiLowercase(domain);
  // Either sign is enough to include subdomains: ".example.com" with FALSE and "example.com" with
  // TRUE both give hostOnly false and the domain "example.com".
  cookie.hostOnly = !leadingDot && fields[1] != "TRUE";
  cookie.path = std::string(fields[2]);
  cookie.secure = fields[3] == "TRUE";
  // Zero leaves expiresDate unset, which netscapeLine writes as 0 again.
  if (*expires != 0)
    cookie.expiresDate = expiryFromUnixTime(*expires, HTTPCookie::Clock::now());
  cookie.name = std::string(fields[5]);
  cookie.value = std::string(fields[6]);
  return cookie;
}

std::string netscapeLine(const HTTPCookie& cookie) {
  std::string line;
  if (cookie.httpOnly)
    line += kHttpOnlyPrefix;
  // The dot and the flag in the second column both come from hostOnly, so they agree when
  // netscapeCookie reads them back.
  line += (cookie.hostOnly ? "" : ".") + cookie.domain;
  line += cookie.hostOnly ? "\tFALSE\t" : "\tTRUE\t";
  line += cookie.path;
  line += cookie.secure ? "\tTRUE\t" : "\tFALSE\t";
  line += cookie.expiresDate ? std::to_string(HTTPCookie::Clock::to_time_t(*cookie.expiresDate))
                             : std::string("0");
  line += "\t" + cookie.name + "\t" + cookie.value + "\n";
  return line;
}

}  // namespace

const std::shared_ptr<HTTPCookieStorage>& HTTPCookieStorage::shared() {
  // The pointer is never deleted, so the store stays usable by code that runs during static
  // destruction at exit.
  static const auto* const storage =
      new std::shared_ptr<HTTPCookieStorage>(std::make_shared<HTTPCookieStorage>());
  return *storage;
}

HTTPCookieStorage::HTTPCookieStorage() : cookies_(std::make_unique<detail::CookieCollection>()) {}

HTTPCookieStorage::~HTTPCookieStorage() = default;

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
  std::lock_guard lock(mutex_);
  // Allowed in a const method because a const unique_ptr still gives access to a mutable
  // collection; the lock is needed even for reads, since they can erase.
  cookies_->dropExpired(HTTPCookie::Clock::now());
  return cookies_->inSendingOrder([](const HTTPCookie&) { return true; });
}

std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(const URL& url) const {
  std::lock_guard lock(mutex_);
  cookies_->dropExpired(HTTPCookie::Clock::now());
  return cookies_->inSendingOrder([&](const HTTPCookie& cookie) { return cookie.matches(url); });
}

void HTTPCookieStorage::setCookie(HTTPCookie cookie) {
  if (!followsCookieRules(cookie))
    return;
  const auto now = HTTPCookie::Clock::now();
  std::lock_guard lock(mutex_);
  cookies_->store(std::move(cookie), now);
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  cookies_->erase(cookie);
}

void HTTPCookieStorage::removeAll() {
  std::lock_guard lock(mutex_);
  cookies_->clear();
}

void HTTPCookieStorage::setCookiesFromResponseHeaders(const HeaderFields& fields, const URL& url) {
  // One time for the whole response, so its cookies are all parsed against the same moment.
  const auto now = HTTPCookie::Clock::now();
  for (const auto& [name, value] : fields) {
    if (!sameHeaderFieldName(name, "Set-Cookie"))
      continue;
    // The lock is taken for each cookie, so another thread may see only some of a response's
    // cookies.
    if (auto cookie = parseSetCookie(value, url, now))
      setCookie(std::move(*cookie));
  }
}

std::optional<std::string> HTTPCookieStorage::cookieHeaderForURL(const URL& url) const {
  const auto matching = cookiesForURL(url);
  if (matching.empty())
    return std::nullopt;
  std::string header;
  for (const auto& cookie : matching) {
    if (!header.empty())
      header += "; ";
    header += cookie.name + "=" + cookie.value;
  }
  return header;
}

std::optional<Error> HTTPCookieStorage::loadNetscapeFile(const std::string& path) {
  auto read = files::readWholeFile(path);
  if (auto* error = std::get_if<Error>(&read)) {
    // A missing file counts as an empty store, as on a first run; other read errors go to the
    // caller.
    if (error->code() == CocoaError::fileNoSuchFile)
      return std::nullopt;
    return *error;
  }
  addNetscapeText(std::get<std::string>(read));
  return std::nullopt;
}

void HTTPCookieStorage::addNetscapeText(std::string_view text) {
  // Consecutive creation times keep the file's order among cookies of equal path length.
  auto created = HTTPCookie::Clock::now();
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The last line may lack a newline; the empty view then ends the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (auto cookie = netscapeCookie(line)) {
      cookie->creationDate = created;
      // Advances for each parsed line, even if setCookie then refuses the cookie; gaps do no harm
      // because only the order matters.
      created += std::chrono::microseconds(1);
      setCookie(std::move(*cookie));
    }
  }
}

std::string HTTPCookieStorage::netscapeText() const {
  std::string text(kNetscapeHeader);
  for (const auto& cookie : cookies())
    text += netscapeLine(cookie);
  return text;
}

std::optional<Error> HTTPCookieStorage::saveNetscapeFile(const std::string& path) const {
  return files::writeFileAtomically(path, netscapeText());
}

}  // namespace ostrel::net
