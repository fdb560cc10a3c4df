/*
 * Turns a call's method, URL, headers and body into a net::URLRequest, or into a refusal text at
 * the first part that cannot be used. assembleRequest drives the rest: it settles the URL, then
 * the method, then the headers in map order, so a call with several faults reports only the first.
 * Header values of any encodable type become one string through the mutually recursive describe
 * functions, and that string is then checked for characters that would end the header line.
 */
#include "RequestAssembly.h"

#include <string_view>

#include <ostrel/net/url.h>
#include "ChannelProtocol.h"
#include "NumberText.h"

namespace ostrel::plugin {

namespace {

bool isTokenCharacter(unsigned char c) {
  // The ranges are spelled out in ASCII, so no locale matters and every byte of a multi-byte UTF-8
  // character fails.
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty())
    return false;
  for (unsigned char c : text) {
    if (!isTokenCharacter(c))
      return false;
  }
  return true;
}

// The name of the first character in `value` that would end a header line, or nullptr.
const char* lineBreakingCharacter(std::string_view value) {
  for (char c : value) {
    if (c == '\r')
      return "CR";
    if (c == '\n')
      return "LF";
    // The view carries its own length, so a NUL inside the value is reached rather than ending the
    // scan.
    if (c == '\0')
      return "NUL";
  }
  return nullptr;
}

// The non-ASCII lower-case letters whose full upper case is ASCII only.
struct AsciiUpperCase {
  std::string_view utf8;
  std::string_view upper;
};
// No entry is a prefix of another, so their order is free. An entry with empty utf8 would match
// without consuming anything and keep uppercasedMethod looping forever.
constexpr AsciiUpperCase kAsciiUpperCases[] = {
    {"\u00DF", "SS"}, {"\u0131", "I"},   {"\u017F", "S"},   {"\uFB00", "FF"}, {"\uFB01", "FI"},
    {"\uFB02", "FL"}, {"\uFB03", "FFI"}, {"\uFB04", "FFL"}, {"\uFB05", "ST"}, {"\uFB06", "ST"},
};

void describeInto(const host::EncodableValue& value, bool nested, std::string& out);

template <class Elements>
void describeList(const Elements& elements, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& element : elements) {
    if (!first)
      out += ", ";
    first = false;
    // Wrapping each element lets lists of plain numbers take the same path as lists of encodable
    // values.
    describeInto(host::EncodableValue(element), true, out);
  }
  out += ']';
}

void describeMap(const host::EncodableMap& map, std::string& out) {
  if (map.empty()) {
    out += "[:]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& [entryKey, entryValue] : map) {
    if (!first)
      out += ", ";
    first = false;
    describeInto(entryKey, true, out);
    out += ": ";
    describeInto(entryValue, true, out);
  }
  out += ']';
}

// Strings are quoted only when nested: "a" alone gives a, while a list of 1 and "a" gives [1,
// "a"].
void describeInto(const host::EncodableValue& value, bool nested, std::string& out) {
  std::visit(
      [&](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::monostate>) {
          out += "<null>";
        } else if constexpr (std::is_same_v<Held, bool>) {
          out += held ? "true" : "false";
        } else if constexpr (std::is_same_v<Held, int32_t> || std::is_same_v<Held, int64_t>) {
          out += std::to_string(held);
        } else if constexpr (std::is_same_v<Held, double>) {
          out += shortestText(held);
        } else if constexpr (std::is_same_v<Held, std::string>) {
          out += nested ? "\"" + held + "\"" : held;
        } else if constexpr (std::is_same_v<Held, host::EncodableMap>) {
          describeMap(held, out);
        } else if constexpr (std::is_same_v<Held, std::vector<float>>) {
          // Widened so that shortestText can write the elements; 0.1f therefore reads
          // 0.10000000149011612, the digits of the double.
          describeList(std::vector<double>(held.begin(), held.end()), out);
        } else {
          describeList(held, out);
        }
      },
      static_cast<const host::EncodableVariant&>(value));
}

std::optional<RequestRefusal> refusalForMethod(const std::string& given,
                                               const std::string& uppercased) {
  // The upper-cased form is tested because it is the one the request gets; the refusal quotes the
  // caller's spelling.
  if (isToken(uppercased))
    return std::nullopt;
  return RequestRefusal{"Invalid HTTP method \"" + given + "\": not an HTTP token"};
}

std::optional<RequestRefusal> refusalForHeader(const std::string& name, const std::string& value) {
  if (!isToken(name)) {
    return RequestRefusal{"Invalid header field name \"" + name + "\": not an HTTP token"};
  }
  if (const char* character = lineBreakingCharacter(value)) {
    return RequestRefusal{"Invalid value for header field \"" + name + "\": contains " + character};
  }
  return std::nullopt;
}

// `url` percent-encoded with the query-allowed set, except for the brackets around an IP-literal
// host: encoded, they would leave no way to name an IPv6 address. The pieces are split at ASCII
// brackets, so the whole is valid UTF-8 exactly when every piece is.
std::optional<std::string> encodedKeepingHostBrackets(std::string_view url) {
  const net::CharacterSet& allowed = net::CharacterSet::urlQueryAllowed();
  const std::string_view host = net::ipLiteralHost(url);
  if (host.empty())
    return net::addingPercentEncoding(url, allowed);
  const auto open = static_cast<std::size_t>(host.data() - url.data());
  const auto before = net::addingPercentEncoding(url.substr(0, open), allowed);
  const auto inside = net::addingPercentEncoding(host.substr(1, host.size() - 2), allowed);
  const auto after = net::addingPercentEncoding(url.substr(open + host.size()), allowed);
  if (!before || !inside || !after)
    return std::nullopt;
  return *before + "[" + *inside + "]" + *after;
}

// The URL a request is made for; nothing when `url` does not parse or, once encoded, is longer
// than a transfer takes. A long one is refused before it is copied: on its way to the transfer's
// failure it would go into the request, the task and an error text that names it twice.
std::optional<net::URL> requestURL(const std::string& url) {
  if (url.size() > net::kMaxURLLength)
    return std::nullopt;
  const std::string text = normalizedURLText(url);
  // Encoding can turn one byte into three, so a URL that passed the first test may exceed the
  // limit now.
  if (text.size() > net::kMaxURLLength)
    return std::nullopt;
  return net::URL::parse(text);
}

}  // namespace

std::string normalizedURLText(const std::string& url) {
  const std::optional<std::string> decoded = net::removingPercentEncoding(url);
  // Only text that decoding leaves unchanged gets encoded. "a%20b" is returned as given, since
  // encoding it again would turn its percent sign into "%25"; "a b" becomes "a%20b". Text with a
  // malformed escape is also returned untouched.
  if (!decoded || *decoded != url)
    return url;
  return encodedKeepingHostBrackets(url).value_or(url);
}

std::string uppercasedMethod(const std::string& method) {
  std::string upper;
  upper.reserve(method.size());
  std::string_view rest(method);
  while (!rest.empty()) {
    bool replaced = false;
    for (const AsciiUpperCase& special : kAsciiUpperCases) {
      // A match consumes the whole character and may append several letters: U+FB01 followed by
      // "nd" gives "FIND".
      if (rest.starts_with(special.utf8)) {
        upper += special.upper;
        rest.remove_prefix(special.utf8.size());
        replaced = true;
        break;
      }
    }
    if (replaced)
      continue;
    const char c = rest.front();
    // Bytes outside a to z are copied one at a time, so any other non-ASCII character survives
    // intact and isToken refuses it later.
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    rest.remove_prefix(1);
  }
  return upper;
}

std::string headerValueText(const host::EncodableValue& value) {
  std::string text;
  describeInto(value, false, text);
  return text;
}

std::variant<net::URLRequest, RequestRefusal> assembleRequest(
    const std::string& method, const std::string& url,
    const std::optional<host::EncodableMap>& headers,
    const std::optional<std::vector<uint8_t>>& body) {
  std::optional<net::URL> parsed = requestURL(url);
  if (!parsed)
    return RequestRefusal{protocol::unusableURLText(url)};

  net::URLRequest request(*parsed, net::CachePolicy::useProtocolCachePolicy, 60.0);
  const std::string upperMethod = uppercasedMethod(method);
  if (auto refusal = refusalForMethod(method, upperMethod))
    return *refusal;
  request.setHttpMethod(upperMethod);
  // An empty body is still set; only an absent one leaves the request without.
  if (body)
    request.setHttpBody(*body);
  if (headers) {
    for (const auto& [name, value] : *headers) {
      // Names must already be strings, as std::get throws on any other type.
      const std::string& field = std::get<std::string>(name);
      const std::string text = headerValueText(value);
      // The check runs on the finished text, so a line break in a string nested inside a list or
      // map is caught too. A refusal drops the partly filled request.
      if (auto refusal = refusalForHeader(field, text))
        return *refusal;
      request.addValue(text, field);
    }
  }
  return request;
}

}  // namespace ostrel::plugin
