/*
 * Turns the options of a transfer, as typed, into the argument map for the plugin's request call,
 * or into one message saying why that cannot be done. buildRequestArguments settles the body
 * first, then the header fields, then the method and the proxy, and returns at the first problem.
 * The helpers hand errors up as the string side of a variant; on the other side, an empty optional
 * means that no body was given. Nothing is kept between calls, but naming standard input as the
 * body reads it to its end.
 */
#include "commands/request_arguments.h"

#include <strings.h>
#include <unistd.h>
#include <cerrno>
#include <ostrel/net/url.h>
#include <ostrel/plugin/ChannelProtocol.h>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "serve/json_text.h"

namespace ostrel {

namespace protocol = plugin::protocol;

namespace {

using host::EncodableMap;
using host::EncodableValue;

// A command line waits for a transfer as long as it makes progress, as curl does: the plugin's
// default limit for the whole transfer would end a healthy download on a slow link. An infinite
// limit is none.
constexpr double kNoTransferLimit = std::numeric_limits<double>::infinity();

// An empty file gives an empty vector, which still counts as a body; nullopt stands for a file
// that could not be opened.
std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad())
    return std::nullopt;
  return bytes;
}

std::optional<std::vector<uint8_t>> readStandardInput() {
  std::vector<uint8_t> bytes;
  uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // A signal came before any byte was read, so nothing is lost by reading again.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::nullopt;
    // Only 0 marks the end: a pipe may hand over fewer bytes than the buffer holds, so a short
    // read goes round again.
    if (got == 0)
      return bytes;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// A body given as @FILE, @- (standard input) or the text itself.
std::variant<std::optional<std::vector<uint8_t>>, std::string> bodyFrom(const std::string& given) {
  // Empty text is a present body of no bytes, so the method still defaults to POST.
  if (given.empty() || given[0] != '@')
    return std::optional(bytesOf(given));
  const std::string file = given.substr(1);
  // Only the exact text "-" picks standard input; a file of that name can be given as @./-
  // instead.
  auto bytes = file == "-" ? readStandardInput() : readFile(file);
  if (!bytes)
    return "cannot read " + (file == "-" ? std::string("standard input") : file);
  return bytes;
}

// The body from -d, --data-binary or --json; a string error when the named file cannot be read.
std::variant<std::optional<std::vector<uint8_t>>, std::string> bodyOf(
    const TransferOptions& options) {
  // Counted before anything is read: -d with --json adds up to 2 and is refused with standard
  // input untouched.
  if (int{options.data.has_value()} + int{options.dataBinary.has_value()} +
          int{options.json.has_value()} >
      1)
    return std::string("give one of -d, --data-binary and --json");
  // -d is taken literally: a leading "@" is sent as a character and opens no file.
  if (options.data)
    return std::optional(bytesOf(*options.data));
  if (options.dataBinary)
    return bodyFrom(*options.dataBinary);
  if (options.json)
    return bodyFrom(*options.json);
  return std::optional<std::vector<uint8_t>>();
}

// Adds `name: value` unless a field of that name (in any letter case) is there already.
void addUnlessNamed(EncodableMap& headers, const std::string& name, const std::string& value) {
  for (const auto& [existing, unused] : headers) {
    // std::get throws on a key that is not a string, so the map must hold string keys, as
    // headersOf fills it.
    if (::strcasecmp(std::get<std::string>(existing).c_str(), name.c_str()) == 0)
      return;
  }
  headers.emplace(name, value);
}

std::variant<EncodableMap, std::string> headersOf(const TransferOptions& options) {
  EncodableMap headers;
  for (const auto& line : options.headers) {
    auto header = parseHeaderLine(line);
    if (!header)
      return "not a header (want 'Name: value'): " + line;
    // Keys are compared as spelled: "X: 1" and then "X: 2" become X with the value "1,2", while
    // "x: 3" gets an entry of its own.
    auto [slot, added] = headers.try_emplace(EncodableValue(header->first), header->second);
    if (!added)
      std::get<std::string>(slot->second) += "," + header->second;
  }
  // The -H fields are in the map by now, which is what lets them win over the ones added from here
  // on.
  if (options.json) {
    addUnlessNamed(headers, "Content-Type", "application/json");
    addUnlessNamed(headers, "Accept", "application/json");
  }
  if (options.user) {
    // Checked even when -H already gives Authorization. The colon is encoded with the rest: a:b
    // becomes "Basic YTpi".
    if (options.user->find(':') == std::string::npos)
      return std::string("-u wants USER:PASSWORD");
    const auto& credentials = *options.user;
    addUnlessNamed(
        headers, "Authorization",
        "Basic " + encodeBase64(std::span(reinterpret_cast<const uint8_t*>(credentials.data()),
                                          credentials.size())));
  }
  return headers;
}

// A proxy text as it may be shown: whatever comes before its last "@" (the credentials) hidden.
std::string withoutCredentials(const std::string& proxy) {
  const auto at = proxy.rfind('@');
  if (at == std::string::npos)
    return proxy;
  const auto scheme = proxy.find("://");
  const size_t kept = scheme == std::string::npos || scheme > at ? 0 : scheme + 3;
  return proxy.substr(0, kept) + "***" + proxy.substr(at);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parseHeaderLine(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0)
    return std::nullopt;
  std::string name = line.substr(0, colon);
  // This also refuses a blank just before the colon, as in "Name : x".
  if (name.find_first_of(" \t") != std::string::npos)
    return std::nullopt;
  // "X:" with nothing or only blanks after it gives an empty value. Later colons and trailing
  // blanks stay in the value.
  const auto valueStart = line.find_first_not_of(" \t", colon + 1);
  std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
  return std::pair(std::move(name), std::move(value));
}

std::optional<ProxyAddress> parseProxy(std::string_view text) {
  ProxyAddress address;
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
    if (net::asciiLowercase(text.substr(0, scheme)) != "http")
      return std::nullopt;
    text.remove_prefix(scheme + 3);
    if (text.ends_with('/'))
      text.remove_suffix(1);
  }
  // A host holds no "@": the last one ends the credentials.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    address.credentials = std::string(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  std::string_view rest;
  // Both branches leave `rest` either empty or starting with the port's colon. [::1]:8080 gives
  // the host ::1, without its brackets, and the rest ":8080".
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos)
      return std::nullopt;
    address.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':')
      return std::nullopt;
  } else {
    // Without a colon, substr takes the whole text as the host, since npos means up to the end.
    const auto colon = text.rfind(':');
    address.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos)
      rest = text.substr(colon);
  }
  if (address.host.empty())
    return std::nullopt;
  if (rest.empty())
    return address;
  rest.remove_prefix(1);
  int64_t port = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // The whole rest must be digits of a port in range: "80x" stops early, "h:" leaves no digits,
  // and a number too big for int64_t sets `error`.
  if (error != std::errc() || end != rest.data() + rest.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  address.port = port;
  return address;
}

RequestArguments buildRequestArguments(const TransferOptions& options, const std::string& key,
                                       const std::string& url,
                                       const std::optional<std::string>& savePath) {
  auto body = bodyOf(options);
  if (auto* error = std::get_if<std::string>(&body))
    return *error;
  auto headers = headersOf(options);
  if (auto* error = std::get_if<std::string>(&headers))
    return *error;
  auto& bodyBytes = std::get<std::optional<std::vector<uint8_t>>>(body);

  // An explicit -X wins even with a body. The choice must come before the body is moved into the
  // map below.
  EncodableMap arguments{
      {protocol::arg::kKey, key},
      {protocol::arg::kURL, url},
      {protocol::arg::kMethod,
       options.method.empty() ? (bodyBytes ? "POST" : "GET") : options.method},
  };
  auto& headerMap = std::get<EncodableMap>(headers);
  if (!headerMap.empty())
    arguments.emplace(protocol::arg::kHeaders, std::move(headerMap));
  if (bodyBytes)
    arguments.emplace(protocol::arg::kBody, std::move(*bodyBytes));
  if (options.proxy) {
    auto proxy = parseProxy(*options.proxy);
    if (!proxy)
      return "not a proxy (want [http://][USER:PASSWORD@]HOST[:PORT]): " +
             withoutCredentials(*options.proxy);
    // The plugin passes the host on as it is; the platform reads credentials off its front.
    arguments.emplace(protocol::arg::kProxyHost,
                      proxy->credentials ? *proxy->credentials + "@" + proxy->host : proxy->host);
    if (proxy->port)
      arguments.emplace(protocol::arg::kProxyPort, *proxy->port);
  }
  // Left out when not given, unlike the receive timeout, which is sent in either case so that the
  // plugin's default does not apply.
  if (options.connectTimeout)
    arguments.emplace(protocol::arg::kConnectTimeout, *options.connectTimeout);
  arguments.emplace(protocol::arg::kReceiveTimeout,
                    options.receiveTimeout.value_or(kNoTransferLimit));
  if (savePath)
    arguments.emplace(protocol::arg::kSavePath, *savePath);
  return arguments;
}

}  // namespace ostrel
