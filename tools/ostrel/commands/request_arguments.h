#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <ostrel/host/encodable_value.h>

namespace ostrel {

// What `get` and `download` share: how the request is made, as the user typed it.
struct TransferOptions {
  std::string method;                     // -X; empty: GET, or POST when there is a body
  std::vector<std::string> headers;       // -H 'Name: value', in order
  std::optional<std::string> data;        // -d TEXT
  std::optional<std::string> dataBinary;  // --data-binary @FILE, @- (standard input) or TEXT
  std::optional<std::string> json;        // --json @FILE, @- or TEXT
  std::optional<std::string> user;        // -u USER:PASSWORD
  std::optional<std::string> proxy;       // --proxy [http://][USER:PASSWORD@]HOST[:PORT]
  std::optional<double> connectTimeout;   // seconds
  std::optional<double> receiveTimeout;   // -m / --receive-timeout, seconds; none: no limit
};

// The argument map of the plugin's "request" call, or why the options cannot make one.
using RequestArguments = std::variant<host::EncodableMap, std::string>;

// Builds the "request" arguments. A header given twice under the same name is sent once with
// its values joined by a comma, as the plugin joins names that differ only in letter case.
// `savePath` makes the request a download. Reads the --data-binary or --json file (or standard
// input for "@-") when one is named. --json adds Content-Type and Accept application/json, and
// -u an Authorization field for Basic authentication, each unless -H names that field itself.
// Without a receive timeout the whole transfer has no time limit (an infinite receiveTimeout).
RequestArguments buildRequestArguments(const TransferOptions& options, const std::string& key,
                                       const std::string& url,
                                       const std::optional<std::string>& savePath);

// Splits "Name: value" (the value without its leading blanks); nullopt without a name or colon.
std::optional<std::pair<std::string, std::string>> parseHeaderLine(const std::string& line);

// Splits "[http://][USER[:PASSWORD]@]HOST[:PORT][/]" (an IPv6 host in brackets); nullopt for
// another scheme or when the port is not 1..65535. The credentials are kept as written
// (percent-escapes and all).
struct ProxyAddress {
  std::string host;
  std::optional<int64_t> port;
  std::optional<std::string> credentials;
};
std::optional<ProxyAddress> parseProxy(std::string_view text);

}  // namespace ostrel
