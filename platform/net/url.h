#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::net {

// The longest URL text a transfer is sure to take: libcurl builds a request's head (request line
// and header fields) in at most 1 MiB, which leaves room for the fields beside a URL this long.
// Callers that build requests from outside input refuse a longer URL before copying it anywhere.
inline constexpr std::size_t kMaxURLLength = 1'000'000;

// A parsed URI-reference (RFC 3986). A reference without a scheme parses too; loading it fails
// later with "unsupported URL". Texts that a URI cannot hold (empty, blanks, controls, non-ASCII,
// invalid percent-escapes) do not parse. An immutable value; safe to share between threads.
class URL {
 public:
  static std::optional<URL> parse(std::string_view text);
  // A file URL for a file-system path (a relative one is taken from the current directory),
  // percent-encoding what a URL path cannot hold.
  static URL fileURLWithPath(std::string_view path);

  // The text the URL was parsed from, as it was given.
  const std::string& absoluteString() const { return text_; }

  // Lower-cased; empty for a relative reference.
  std::string scheme() const;
  // As written (percent-escapes kept, brackets of an IPv6 literal removed); empty when none.
  std::string host() const;
  // Absent when the text names none; a port above 65535 makes the text not parse.
  std::optional<int> port() const;
  // The path component as written, percent-escapes kept.
  std::string path() const;
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;

  bool isFileURL() const;
  // The percent-decoded path of a file URL, byte for byte (a file name need not be UTF-8).
  std::string filePath() const;

  bool operator==(const URL& other) const { return text_ == other.text_; }

 private:
  // Where a component lies in the text. The components are kept that way, not as strings of
  // their own: a URL is copied into every request, task and response, thousands held at once.
  struct Piece {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  struct Components {
    Piece scheme;
    Piece host;
    std::optional<int> port;
    Piece path;
    std::optional<Piece> query;
    std::optional<Piece> fragment;
  };
  URL(std::string text, Components components);
  std::string_view textOf(Piece piece) const;

  std::string text_;
  Components components_;
};

// A set of ASCII characters that percent-encoding leaves alone.
class CharacterSet {
 public:
  // What RFC 3986 allows unescaped in a query: letters, digits, - . _ ~ ! $ & ' ( ) * + , ; = : @ /
  // ?
  static const CharacterSet& urlQueryAllowed();
  // What a path may hold unescaped: the query set without "?".
  static const CharacterSet& urlPathAllowed();
  bool contains(unsigned char c) const;

 private:
  explicit CharacterSet(std::string_view members);
  bool members_[256] = {};
};

// The IP-literal host of a URI text, brackets included ("[::1]" in "http://u@[::1]:80/"), found
// where URL::parse looks for a host: after "scheme://" or a leading "//" and any userinfo. Empty
// when the authority does not start with a bracketed literal. The literal itself is not checked.
std::string_view ipLiteralHost(std::string_view text);
// `text` with its ASCII capital letters made small; other bytes are left as they are.
std::string asciiLowercase(std::string_view text);

// Decodes percent-escapes; nullopt when an escape is invalid (not "%" and two hex digits) or
// the decoded bytes are not valid UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text);

// Writes every byte outside `allowed` as "%" and two upper-case hex digits; nullopt when `text`
// is not valid UTF-8.
std::optional<std::string> addingPercentEncoding(std::string_view text,
                                                 const CharacterSet& allowed);

}  // namespace ostrel::net