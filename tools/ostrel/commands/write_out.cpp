/*
 * Expands the template of `get -w` in one pass from left to right. formatWriteOut copies ordinary
 * characters, resolves backslash escapes and %%, and asks variable() for the text of each %{name}.
 * Names that variable() does not know are collected in order of appearance, repeats included,
 * while the rest of the text is still produced.
 */
#include "commands/write_out.h"

#include <cstdio>
#include <optional>

namespace ostrel {
namespace {

std::optional<std::string> variable(std::string_view name, const WriteOutValues& values) {
  if (name == "http_code" || name == "response_code") {
    char code[16];
    std::snprintf(code, sizeof code, "%03d", values.httpCode);
    return code;
  }
  if (name == "size_download")
    return std::to_string(values.sizeDownload);
  if (name == "time_total") {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", values.timeTotal);
    return seconds;
  }
  if (name == "url_effective")
    return values.urlEffective;
  if (name == "content_type")
    return values.contentType;
  if (name == "exitcode")
    return std::to_string(values.exitCode);
  return std::nullopt;
}

char escaped(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace

WriteOut formatWriteOut(std::string_view format, const WriteOutValues& values) {
  WriteOut out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // Zero stands for "no next character" and is no escape either, so a trailing backslash or
    // percent sign is copied as it is.
    const char next = i + 1 < format.size() ? format[i + 1] : 0;
    if (c == '\\' && escaped(next)) {
      out.text += escaped(next);
      ++i;
    } else if (c == '%' && next == '%') {
      out.text += '%';
      ++i;
    } else if (c == '%' && next == '{' && format.find('}', i) != std::string_view::npos) {
      // In "%{exitcode}" with i = 0, close is 10 and the name is substr(2, 8).
      const auto close = format.find('}', i);
      const std::string_view name = format.substr(i + 2, close - i - 2);
      if (auto value = variable(name, values)) {
        out.text += *value;
      } else {
        out.unknown.emplace_back(name);
      }
      i = close;
    } else {
      out.text += c;
    }
  }
  return out;
}

}  // namespace ostrel
