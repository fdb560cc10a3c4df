#pragma once

#include <string>
#include <string_view>

#include <ostrel/net/url_session_configuration.h>

namespace ostrel::net::detail {

// The proxy a request goes through, as the configuration's dictionary names it: an HTTP proxy's
// URL for the transport, without credentials, and the credentials apart. They go to the
// transport as the proxy's user name and password only, so they reach the proxy in
// Proxy-Authorization and never the server, and no text the transport writes (an error, a
// trace) holds them.
//
// A host entry is a host name or address (an IPv6 one with or without brackets), optionally
// after "USER[:PASSWORD]@", or a URL "http://[USER[:PASSWORD]@]HOST[:PORT][/]" whose port, when
// it names one, wins over the dictionary's. User name and password are percent-decoded.
struct ProxySetting {
  std::string url;  // "http://host:port"; empty: no proxy
  std::string user;
  std::string password;

  bool hasCredentials() const { return !user.empty() || !password.empty(); }
};

// The proxy for an http (or, with `secure`, an https) request.
ProxySetting proxyFor(const ProxyDictionary& proxies, bool secure);

}  // namespace ostrel::net::detail
