// The URL parser and percent coding on arbitrary text.
// - A parsed URL rebuilt from its components (scheme, host, port, path, query, fragment) parses
//   to a URL with the same components.
// - Percent-encoding valid UTF-8 leaves only allowed characters and escapes, and decoding the
//   result gives the text back.
// - A file URL made from an absolute path gives that path back, byte for byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <ostrel/net/url.h>

#include "fuzz_check.h"

namespace {

using ostrel::net::CharacterSet;
using ostrel::net::URL;

bool sameComponents(const URL& a, const URL& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() &&
         a.path() == b.path() && a.query() == b.query() && a.fragment() == b.fragment();
}

// The text of `url` from its components alone (any user information left out).
std::string rebuilt(const URL& url) {
  std::string text;
  if (!url.scheme().empty())
    text += url.scheme() + ":";
  const std::string host = url.host();
  if (!host.empty() || url.port()) {
    text += "//";
    text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (url.port())
      text += ":" + std::to_string(*url.port());
  }
  text += url.path();
  if (url.query())
    text += "?" + *url.query();
  if (url.fragment())
    text += "#" + *url.fragment();
  return text;
}

void checkParse(std::string_view text) {
  const std::optional<URL> url = URL::parse(text);
  if (!url)
    return;
  FUZZ_REQUIRE(url->absoluteString() == text, "a URL keeps its text as given");
  // Without a host the text's authority (if any) was empty, which rebuilding cannot tell apart
  // from none; only URLs with a host are rebuilt.
  if (url->host().empty())
    return;
  const std::optional<URL> again = URL::parse(rebuilt(*url));
  FUZZ_REQUIRE(again.has_value(), "a URL rebuilt from its components parses");
  FUZZ_REQUIRE(sameComponents(*url, *again), "a rebuilt URL has the same components");
}

void checkPercentCoding(std::string_view text, const CharacterSet& allowed) {
  const std::optional<std::string> encoded = ostrel::net::addingPercentEncoding(text, allowed);
  if (!encoded)
    return;  // not UTF-8
  for (std::size_t i = 0; i < encoded->size(); ++i) {
    const auto c = static_cast<unsigned char>((*encoded)[i]);
    FUZZ_REQUIRE(allowed.contains(c) || c == '%', "encoding leaves only allowed characters");
  }
  const std::optional<std::string> decoded = ostrel::net::removingPercentEncoding(*encoded);
  FUZZ_REQUIRE(decoded.has_value(), "an encoded text decodes");
  FUZZ_REQUIRE(*decoded == text, "decoding an encoded text gives it back");
}

void checkFilePath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos)
    return;
  const URL url = URL::fileURLWithPath(path);
  FUZZ_REQUIRE(url.isFileURL(), "a file URL is a file URL");
  FUZZ_REQUIRE(url.filePath() == path, "a file URL gives its path back");
  const std::optional<URL> again = URL::parse(url.absoluteString());
  FUZZ_REQUIRE(again && again->filePath() == path, "a file URL's text parses to the same path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkParse(text);
  checkPercentCoding(text, CharacterSet::urlQueryAllowed());
  checkPercentCoding(text, CharacterSet::urlPathAllowed());
  checkFilePath(text);
  return 0;
}
