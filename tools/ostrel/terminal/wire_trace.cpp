/*
 * Records what passes on the wire during a transfer and, when asked, prints it to standard error
 * with credential values hidden. The observer calls update the URL, the status line and the
 * head-start flag under the mutex, then print after releasing it. Heads of both directions go
 * through shownLine, so the hiding rule lives in one place. The accessors copy the remembered
 * strings out under the same mutex.
 */
#include "terminal/wire_trace.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

namespace ostrel {
namespace {

constexpr const char* kCredentialFields[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                             "Set-Cookie"};
constexpr std::string_view kHidden = "<hidden>";

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

bool sameName(std::string_view name, std::string_view field) {
  return name.size() == field.size() && ::strncasecmp(name.data(), field.data(), name.size()) == 0;
}

// Every line of `text` (CRLF or LF ends) with `prefix` before it; the blank line that ends a head
// is left out.
std::string prefixedLines(std::string_view text, std::string_view prefix, bool showCredentials) {
  std::string out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line =
        withoutLineEnd(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
    // Drops exactly what was taken above, newline included, so each pass shortens the text and the
    // loop ends even when the last line has no newline.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty())
      continue;
    out.append(prefix).append(WireTrace::shownLine(line, showCredentials)).push_back('\n');
  }
  return out;
}

}  // namespace

bool WireTrace::isCredentialField(std::string_view name) {
  for (const char* field : kCredentialFields) {
    if (sameName(name, field))
      return true;
  }
  return false;
}

WireTrace& WireTrace::install(Options options) {
  static WireTrace* const trace = new WireTrace(options);  // leaked: transfers may outlive a run
  net::installWireObserver(trace);
  return *trace;
}

std::string WireTrace::shownLine(std::string_view line, bool showCredentials) {
  const auto colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (showCredentials || colon == std::string_view::npos || !isCredentialField(name))
    return std::string(line);
  std::string_view value = line.substr(colon + 1);
  // An empty or all-blank value makes the search return npos; the min turns that into the value's
  // length, as remove_prefix must not go past the end.
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  std::string shown(line.substr(0, colon + 1));
  shown += ' ';
  // Authorization keeps its scheme ("Basic", "Bearer"): it says what was sent, not the secret.
  const auto blank = value.find(' ');
  // "Authorization: Basic abc" has the blank of its value at 5 and becomes "Authorization: Basic
  // <hidden>"; a value without a blank is hidden whole, as is a Cookie's.
  if (blank != std::string_view::npos &&
      (sameName(name, "Authorization") || sameName(name, "Proxy-Authorization")))
    shown.append(value.substr(0, blank)).push_back(' ');
  shown += kHidden;
  return shown;
}

void WireTrace::requestHeadSent(std::string_view url, std::string_view head) {
  {
    std::lock_guard lock(mutex_);
    url_ = url;
    atHeadStart_ = true;
  }
  if (options_.show)
    std::fputs(prefixedLines(head, "> ", options_.showCredentials).c_str(), stderr);
}

void WireTrace::responseHeadLineReceived(std::string_view line) {
  const std::string_view text = withoutLineEnd(line);
  {
    // Only a head's first line is its status line: a later one like it is a field.
    std::lock_guard lock(mutex_);
    if (atHeadStart_ && text.starts_with("HTTP/"))
      statusLine_ = text.substr(0, text.find_last_not_of(" \t") + 1);
    // The blank line that ends a head sets the flag again, so after "HTTP/1.1 100 Continue" and
    // its blank line a following "HTTP/1.1 200 OK" becomes the last status.
    atHeadStart_ = text.empty();
  }
  if (options_.show)
    std::fprintf(stderr, "< %s\n", shownLine(text, options_.showCredentials).c_str());
}

std::string WireTrace::lastStatusLine() const {
  std::lock_guard lock(mutex_);
  return statusLine_;
}

std::string WireTrace::lastURL() const {
  std::lock_guard lock(mutex_);
  return url_;
}

}  // namespace ostrel
