/*
 * Turns the proxy dictionary into the one proxy a request uses. `proxyFor` picks the entries for
 * the request's kind, and `settingFor` parses the host text and rebuilds a URL from host and port
 * alone, which keeps the credentials out of it. An empty ProxySetting means no proxy, and is also
 * the result when the host is missing or empty.
 */
#include <ostrel/net/transfer/proxy_setting.h>

#include <optional>

#include <ostrel/net/transfer/decimal_number.h>
#include <ostrel/net/url.h>

namespace ostrel::net::detail {
namespace {

constexpr std::string_view kHttpScheme = "http://";

std::optional<int64_t> numberFrom(const ProxyDictionary& proxies, const char* key) {
  auto found = proxies.find(key);
  if (found == proxies.end())
    return std::nullopt;
  if (const auto* number = std::get_if<int64_t>(&found->second))
    return *number;
  // A number may be stored as text; one that cannot be read counts as absent, so the caller's
  // default applies.
  return decimalNumber(std::get<std::string>(found->second));
}

std::string textFrom(const ProxyDictionary& proxies, const char* key) {
  auto found = proxies.find(key);
  if (found == proxies.end())
    return {};
  if (const auto* text = std::get_if<std::string>(&found->second))
    return *text;
  return std::to_string(std::get<int64_t>(found->second));
}

// Always an HTTP proxy: the scheme is ours, so a host text cannot pick another proxy kind.
std::string proxyURL(const std::string& host, int64_t port) {
  // A colon without an opening bracket marks a bare IPv6 address, whose own colons would run into
  // the port: "::1" with port 8080 needs the host part "[::1]".
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Percent-escapes decoded; the text as it is when they are not valid.
std::string decoded(std::string_view text) {
  return removingPercentEncoding(text).value_or(std::string(text));
}

struct HostEntry {
  std::string host;
  std::optional<int64_t> port;
  std::string user;
  std::string password;
};

// Takes "USER[:PASSWORD]@" off the front of `authority`; the last "@" ends it, since a host
// holds none.
void takeCredentials(std::string_view& authority, HostEntry& entry) {
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos)
    return;
  const std::string_view userinfo = authority.substr(0, at);
  // Split before decoding, so that an escaped colon stays in the user name: "a%3Ab:c%40d@proxy"
  // gives user "a:b", password "c@d" and leaves "proxy".
  const auto colon = userinfo.find(':');
  entry.user = decoded(userinfo.substr(0, colon));
  if (colon != std::string_view::npos)
    entry.password = decoded(userinfo.substr(colon + 1));
  authority.remove_prefix(at + 1);
}

// "HOST[:PORT]" of a URL: a port is digits after the last ":" outside an IPv6 literal's brackets.
void takeHostAndPort(std::string_view hostPort, HostEntry& entry) {
  const auto colon = hostPort.rfind(':');
  const auto bracket = hostPort.rfind(']');
  // In "[::1]:3128" the last colon follows the bracket, so the port is 3128; in "[::1]" it lies
  // inside, so there is none.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    if (const auto port = decimalNumber(hostPort.substr(colon + 1))) {
      entry.port = *port;
      hostPort = hostPort.substr(0, colon);
    }
  }
  entry.host = std::string(hostPort);
}

HostEntry readHostEntry(std::string_view text) {
  HostEntry entry;
  const bool url = text.size() >= kHttpScheme.size() &&
                   asciiLowercase(text.substr(0, kHttpScheme.size())) == kHttpScheme;
  // The plain form has no port of its own; looking for one would cut a bare IPv6 address at its
  // last colon.
  if (!url) {
    takeCredentials(text, entry);
    entry.host = std::string(text);
    return entry;
  }
  text.remove_prefix(kHttpScheme.size());
  // The slash has to go before the port is read, since the port must be all that follows the
  // colon.
  if (text.ends_with('/'))
    text.remove_suffix(1);
  takeCredentials(text, entry);
  takeHostAndPort(text, entry);
  return entry;
}

ProxySetting settingFor(const std::string& hostText, int64_t dictionaryPort) {
  HostEntry entry = readHostEntry(hostText);
  // Text with credentials but no host names no proxy, and the credentials are dropped with it.
  if (entry.host.empty())
    return {};
  return ProxySetting{proxyURL(entry.host, entry.port.value_or(dictionaryPort)),
                      std::move(entry.user), std::move(entry.password)};
}

}  // namespace

ProxySetting proxyFor(const ProxyDictionary& proxies, bool secure) {
  // An https request goes by its host entry alone, while http also needs a nonzero enable entry.
  // Neither falls back on the other's proxy.
  if (secure) {
    const std::string host = textFrom(proxies, kCFStreamPropertyHTTPSProxyHost);
    if (!host.empty())
      return settingFor(host, numberFrom(proxies, kCFStreamPropertyHTTPSProxyPort).value_or(443));
  } else if (numberFrom(proxies, kCFNetworkProxiesHTTPEnable).value_or(0) != 0) {
    const std::string host = textFrom(proxies, kCFNetworkProxiesHTTPProxy);
    if (!host.empty())
      return settingFor(host, numberFrom(proxies, kCFNetworkProxiesHTTPPort).value_or(80));
  }
  return {};
}

}  // namespace ostrel::net::detail
