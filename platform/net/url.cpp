/*
 * Splits URL text into scheme, host, port, path, query and fragment, and percent-encodes and
 * decodes text. `parse` checks a component against its character class before recording it, then
 * builds an object that holds a copy of the text plus the offset and size of its components. The
 * accessors cut their answers from that copy when asked, so what `parse` accepted is not checked
 * again; `filePath` relies on this when it decodes. `ipLiteralHost` and the two percent-encoding
 * functions at the end work on plain text that need not have been parsed.
 */
#include <ostrel/net/url.h>

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include <ostrel/text/utf8.h>

namespace ostrel::net {
namespace {

bool isAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  // A NUL byte is not a member: a view made from a literal stops before its terminator.
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool isRegNameChar(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c);
}
bool isUserinfoChar(unsigned char c) {
  return isRegNameChar(c) || c == ':';
}
bool isPathChar(unsigned char c) {
  return isUserinfoChar(c) || c == '@' || c == '/';
}
bool isQueryChar(unsigned char c) {
  return isPathChar(c) || c == '?';
}
bool isSchemeChar(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}

// Call only with a byte that passed isHexDigit: anything else falls through to the last line and
// gives a meaningless number. 'b' gives 11, 'F' gives 15.
int hexValue(unsigned char c) {
  if (isDigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

// `i` must lie within the text. Both digits must be there too: in "%4" the test is 2 < 2 and
// fails, in "%41" it is 2 < 3 and the digits are read.
bool isEscapeAt(std::string_view text, size_t i) {
  return text[i] == '%' && i + 2 < text.size() &&
         isHexDigit(static_cast<unsigned char>(text[i + 1])) &&
         isHexDigit(static_cast<unsigned char>(text[i + 2]));
}

// True when every byte of `part` is one `allowed` accepts or belongs to a valid percent-escape.
bool isMadeOf(std::string_view part, bool (*allowed)(unsigned char)) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      if (!isEscapeAt(part, i))
        return false;
      // Steps over the two hex digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else if (!allowed(static_cast<unsigned char>(part[i]))) {
      return false;
    }
  }
  return true;
}

bool isValidScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(static_cast<unsigned char>(scheme[0])))
    return false;
  for (char c : scheme) {
    if (!isSchemeChar(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIPvFuture(std::string_view literal) {
  // The shortest form has four characters, as in "v1.a".
  if (literal.size() < 4 || (literal[0] != 'v' && literal[0] != 'V'))
    return false;
  size_t dot = literal.find('.', 1);
  // A dot at index 1 leaves no version digits, and a dot at the end leaves no address.
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == literal.size())
    return false;
  for (size_t i = 1; i < dot; ++i) {
    if (!isHexDigit(static_cast<unsigned char>(literal[i])))
      return false;
  }
  for (size_t i = dot + 1; i < literal.size(); ++i) {
    if (!isUserinfoChar(static_cast<unsigned char>(literal[i])))
      return false;
  }
  return true;
}

bool isIPLiteral(std::string_view literal) {
  if (isIPvFuture(literal))
    return true;
  // inet_pton reads a C string and would stop at a NUL inside the literal, taking what precedes
  // it for the whole address; so every byte of the literal is checked here first.
  const bool ipv6Characters = std::all_of(literal.begin(), literal.end(), [](char c) {
    return isHexDigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
  if (!ipv6Characters)
    return false;
  in6_addr address{};
  // The view has no terminator of its own, hence the copy. A bare IPv4 address in brackets passes
  // the character check but is refused here, since only AF_INET6 is tried.
  return inet_pton(AF_INET6, std::string(literal).c_str(), &address) == 1;
}

// Port numbers beyond 65535 cannot name a TCP port, so such a text is refused rather than kept
// as a port that nothing could connect to.
bool parsePort(std::string_view digits, std::optional<int>& port) {
  // "host:" is valid and leaves the port unset, just as "host" does.
  if (digits.empty())
    return true;
  int value = 0;
  for (char c : digits) {
    if (!isDigit(static_cast<unsigned char>(c)))
      return false;
    // Checking after every digit keeps `value` at or below 655359 (65535 * 10 + 9), so a long run
    // of digits cannot overflow the int. Leading zeros are harmless: "0080" gives 80.
    value = value * 10 + (c - '0');
    if (value > 65535)
      return false;
  }
  port = value;
  return true;
}

// The parts of an authority the URL keeps; the host lies within the authority's text.
struct Authority {
  std::string_view host;
  std::optional<int> port;
};

// authority = [ userinfo "@" ] host [ ":" port ]
bool parseAuthority(std::string_view authority, Authority& parts) {
  std::string_view hostPort = authority;
  // The user information is checked and then dropped from the parts, though it stays in the URL's
  // text. Only the first '@' separates; a second one ends up in the host or after it, where it is
  // refused.
  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    if (!isMadeOf(authority.substr(0, at), isUserinfoChar))
      return false;
    hostPort = authority.substr(at + 1);
  }
  std::string_view afterHost;
  // Brackets are handled before looking for a port because the address has colons of its own.
  // "[::1]:8080" gives the host "::1", without brackets, and leaves ":8080".
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos || !isIPLiteral(hostPort.substr(1, close - 1))) {
      return false;
    }
    parts.host = hostPort.substr(1, close - 1);
    afterHost = hostPort.substr(close + 1);
  } else {
    size_t colon = hostPort.find(':');
    parts.host = hostPort.substr(0, colon);
    if (!isMadeOf(parts.host, isRegNameChar))
      return false;
    // The colon is kept so that both branches share the check below, which also refuses stray text
    // after a bracket, as in "[::1]x".
    afterHost = colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon);
  }
  if (afterHost.empty())
    return true;
  return afterHost[0] == ':' && parsePort(afterHost.substr(1), parts.port);
}

// Works byte by byte, so a multi-byte character becomes several escapes. A percent sign outside
// `allowed` is escaped as well: encoding "%41" with the URL sets gives "%2541", so encoding twice
// changes the result.
std::string encodeBytes(std::string_view text, const CharacterSet& allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (allowed.contains(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// Decodes in a single pass, so "%2541" gives "%41" and no further. The result can hold any byte,
// NUL included; one malformed escape fails the whole text.
std::optional<std::string> decodeBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (!isEscapeAt(text, i))
      return std::nullopt;
    out += static_cast<char>(hexValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                             hexValue(static_cast<unsigned char>(text[i + 2])));
    i += 2;
  }
  return out;
}

constexpr std::string_view kAlphanumerics =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

URL::URL(std::string text, Components components)
    : text_(std::move(text)), components_(components) {}

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  // Each component is kept as where it lies in the text.
  auto pieceOf = [text](std::string_view part) {
    // The subtraction is meaningful only when `part` points into `text`, even when it is empty.
    return Piece{static_cast<size_t>(part.data() - text.data()), part.size()};
  };
  Components parts;
  std::string_view rest = text;
  // A colon before any of "/?#" ends a scheme; in a relative reference the first segment may
  // not hold one, so such a text is a URI with a scheme or nothing at all.
  if (size_t delimiter = text.find_first_of(":/?#");
      delimiter != std::string_view::npos && text[delimiter] == ':') {
    // "localhost:80" therefore parses as scheme "localhost" and path "80", while "a/b:c" has no
    // scheme because its slash comes first.
    if (!isValidScheme(text.substr(0, delimiter)))
      return std::nullopt;
    parts.scheme = pieceOf(text.substr(0, delimiter));
    rest = text.substr(delimiter + 1);
  }
  // The fragment is cut off before the query because it may itself hold a '?': "a#b?c" has the
  // fragment "b?c" and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!isMadeOf(fragment, isQueryChar))
      return std::nullopt;
    parts.fragment = pieceOf(fragment);
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!isMadeOf(query, isQueryChar))
      return std::nullopt;
    parts.query = pieceOf(query);
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) == "//") {
    size_t pathStart = rest.find('/', 2);
    Authority authority;
    // Without a slash `pathStart` is npos, and the huge count that results is clamped to the end
    // of the text. For "//h/p" it is 3, so one character is taken.
    if (!parseAuthority(rest.substr(2, pathStart - 2), authority))
      return std::nullopt;
    parts.host = pieceOf(authority.host);
    parts.port = authority.port;
    // The empty path is cut from `rest` rather than default-made, since pieceOf needs a pointer
    // into the text.
    rest = pathStart == std::string_view::npos ? rest.substr(rest.size()) : rest.substr(pathStart);
  }
  if (!isMadeOf(rest, isPathChar))
    return std::nullopt;
  parts.path = pieceOf(rest);
  return URL(std::string(text), parts);
}

URL URL::fileURLWithPath(std::string_view path) {
  std::string absolute(path);
  // A relative path is joined to the current directory as it stands; ".." segments are not
  // resolved.
  if (absolute.empty() || absolute[0] != '/') {
    absolute = (std::filesystem::current_path() / absolute).string();
  }
  // The encoded text holds only path characters and escapes, so it always parses.
  return *parse("file://" + encodeBytes(absolute, CharacterSet::urlPathAllowed()));
}

// The view points into this URL's own text, so the accessors copy it before returning. Offsets,
// unlike pointers, stay right when a URL is copied or moved.
std::string_view URL::textOf(Piece piece) const {
  return std::string_view(text_).substr(piece.offset, piece.size);
}

std::string URL::scheme() const {
  return asciiLowercase(textOf(components_.scheme));
}

// Returned as written: case and escapes are kept, and an IP literal comes without its brackets.
std::string URL::host() const {
  return std::string(textOf(components_.host));
}
std::optional<int> URL::port() const {
  return components_.port;
}
std::string URL::path() const {
  return std::string(textOf(components_.path));
}
// "a?" gives an empty string, "a" gives nullopt.
std::optional<std::string> URL::query() const {
  if (!components_.query)
    return std::nullopt;
  return std::string(textOf(*components_.query));
}
std::optional<std::string> URL::fragment() const {
  if (!components_.fragment)
    return std::nullopt;
  return std::string(textOf(*components_.fragment));
}

bool URL::isFileURL() const {
  return scheme() == "file";
}

// Ignores the scheme and host, so callers should check isFileURL first. An escaped slash, "%2F",
// becomes a real one.
std::string URL::filePath() const {
  // Escapes were checked when parsing; a file name need not be UTF-8, so the bytes are kept.
  return *decodeBytes(textOf(components_.path));
}

CharacterSet::CharacterSet(std::string_view members) {
  for (char c : members)
    members_[static_cast<unsigned char>(c)] = true;
}

const CharacterSet& CharacterSet::urlQueryAllowed() {
  static const CharacterSet set(std::string(kAlphanumerics) + "-._~!$&'()*+,;=:@/?");
  return set;
}

const CharacterSet& CharacterSet::urlPathAllowed() {
  // Leaves out '?', which would otherwise start a query when a file name holds one.
  static const CharacterSet set(std::string(kAlphanumerics) + "-._~!$&'()*+,;=:@/");
  return set;
}

bool CharacterSet::contains(unsigned char c) const {
  return members_[c];
}

std::string_view ipLiteralHost(std::string_view text) {
  const size_t delimiter = text.find_first_of(":/?#");
  const size_t start =
      delimiter != std::string_view::npos && text[delimiter] == ':' ? delimiter + 1 : 0;
  if (text.substr(start, 2) != "//")
    return {};
  std::string_view authority = text.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.find('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  const size_t close = authority.find(']');
  if (!authority.starts_with('[') || close == std::string_view::npos)
    return {};
  return authority.substr(0, close + 1);
}

// Bytes outside A to Z are untouched, so UTF-8 sequences survive and the locale plays no part.
std::string asciiLowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::optional<std::string> removingPercentEncoding(std::string_view text) {
  std::optional<std::string> decoded = decodeBytes(text);
  // Checked after decoding, because escapes can spell invalid bytes: "%C3%A9" passes, "%FF" does
  // not.
  if (!decoded || !text::isValidUtf8(*decoded))
    return std::nullopt;
  return decoded;
}

std::optional<std::string> addingPercentEncoding(std::string_view text,
                                                 const CharacterSet& allowed) {
  if (!text::isValidUtf8(text))
    return std::nullopt;
  return encodeBytes(text, allowed);
}

}  // namespace ostrel::net
