#include "commands/exit_status.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include <ostrel/foundation/error.h>
#include <ostrel/plugin/ChannelProtocol.h>

namespace ostrel {
namespace {

namespace protocol = plugin::protocol;

struct ExitCodeRow {
  int code;
  const char* meaning;
};

constexpr ExitCodeRow kExitCodes[] = {
    {exit_code::completed, "the request completed (an HTTP 404 too, unless --fail)"},
    {exit_code::failed, "it failed for another reason"},
    {exit_code::usage, "bad usage"},
    {exit_code::malformedURL, "the URL is malformed"},
    {exit_code::couldNotResolve, "the host name could not be resolved"},
    {exit_code::couldNotConnect, "could not connect to the server"},
    {exit_code::httpError, "with --fail: the server answered with a status of 400 or more"},
    {exit_code::writeError, "the body or the downloaded file could not be written"},
    {exit_code::timedOut, "the request timed out"},
    {exit_code::tlsFailed, "the secure connection could not be made"},
    {exit_code::tooManyRedirects, "too many redirects"},
    {exit_code::untrustedCertificate, "the server's certificate is not trusted"},
    {exit_code::interrupted, "interrupted by Ctrl-C (the request was cancelled)"},
};

// One error of the text: its domain, code and description.
struct ErrorParts {
  std::string domain;
  long code = 0;
  std::string description;
};

// The outer error, and the underlying one when the text names it.
struct ParsedError {
  ErrorParts error;
  std::optional<ErrorParts> underlying;
};

// Reads `Error Domain=D Code=C "DESCRIPTION` from the start of `text`, the description ending
// at the first `closing` (a quote and what follows it); `text` keeps what comes after `closing`.
// Plain searches, no regular expression: the text holds URLs of any length.
std::optional<ErrorParts> readError(std::string_view& text, std::string_view closing) {
  constexpr std::string_view kDomain = "Error Domain=", kCode = " Code=";
  if (!text.starts_with(kDomain))
    return std::nullopt;
  text.remove_prefix(kDomain.size());
  const auto codeAt = text.find(kCode);
  if (codeAt == std::string_view::npos)
    return std::nullopt;
  ErrorParts parts;
  parts.domain = text.substr(0, codeAt);
  text.remove_prefix(codeAt + kCode.size());
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parts.code);
  if (error != std::errc() || !std::string_view(end, text.data() + text.size()).starts_with(" \""))
    return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 2);
  const auto closingAt = text.find(closing);
  if (closingAt == std::string_view::npos)
    return std::nullopt;
  parts.description = text.substr(0, closingAt);
  text.remove_prefix(closingAt + closing.size());
  return parts;
}

std::optional<ParsedError> parseErrorText(std::string_view text) {
  constexpr std::string_view kUnderlying = "NSUnderlyingError={";
  if (text.starts_with(protocol::kFailureOpen) && text.ends_with(protocol::kFailureClose)) {
    text.remove_prefix(protocol::kFailureOpen.size());
    text.remove_suffix(protocol::kFailureClose.size());
  }
  // Without user info the description runs to the last character, a quote.
  const bool hasUserInfo = text.find("\" UserInfo={") != std::string_view::npos;
  auto error = readError(text, hasUserInfo ? "\" UserInfo={" : "\"");
  if (!error)
    return std::nullopt;
  ParsedError parsed{std::move(*error), std::nullopt};
  if (text.starts_with(kUnderlying)) {
    text.remove_prefix(kUnderlying.size());
    parsed.underlying = readError(text, "\"}");
  }
  return parsed;
}

int exitCodeOf(const ErrorParts& error) {
  namespace URLError = foundation::URLError;
  if (error.domain == foundation::NSCocoaErrorDomain)
    return exit_code::writeError;
  if (error.domain != foundation::NSURLErrorDomain)
    return exit_code::failed;
  switch (error.code) {
    case URLError::badURL:
      return exit_code::malformedURL;
    case URLError::cannotFindHost:
      return exit_code::couldNotResolve;
    case URLError::cannotConnectToHost:
      return exit_code::couldNotConnect;
    case URLError::timedOut:
      return exit_code::timedOut;
    case URLError::secureConnectionFailed:
    case URLError::clientCertificateRequired:
      return exit_code::tlsFailed;
    case URLError::httpTooManyRedirects:
      return exit_code::tooManyRedirects;
    case URLError::serverCertificateUntrusted:
      return exit_code::untrustedCertificate;
    case URLError::cannotCreateFile:
    case URLError::cannotWriteToFile:
      return exit_code::writeError;
    default:
      return exit_code::failed;
  }
}

// "Could not connect to the server." reads "could not connect to the server" inside a line; a
// first word in capitals ("SSL") keeps them.
std::string asClause(std::string description) {
  while (!description.empty() && (description.back() == '.' || description.back() == ' '))
    description.pop_back();
  const auto upper = [&](std::size_t i) {
    return i < description.size() && std::isupper(static_cast<unsigned char>(description[i]));
  };
  if (upper(0) && !upper(1))
    description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  return description;
}

// The transport's reason without what only it cares about: curl's "Failed to connect to H port
// P after N ms: R" says "H port P: R".
std::string tidyReason(const std::string& reason) {
  constexpr std::string_view kFailed = "Failed to connect to ", kAfter = " after ", kMs = " ms: ";
  if (!reason.starts_with(kFailed))
    return reason;
  const auto msAt = reason.find(kMs);
  const auto afterAt = reason.rfind(kAfter, msAt);
  if (msAt == std::string::npos || afterAt == std::string::npos || afterAt < kFailed.size())
    return reason;
  return reason.substr(kFailed.size(), afterAt - kFailed.size()) + ": " +
         reason.substr(msAt + kMs.size());
}

}  // namespace

std::string exitCodeTable() {
  std::string table;
  for (const auto& row : kExitCodes) {
    char code[16];
    std::snprintf(code, sizeof code, "%5d  ", row.code);
    table += code + std::string(row.meaning) + "\n";
  }
  return table;
}

FailureReport reportFailure(const std::string& errorText) {
  if (errorText.starts_with(protocol::kUnusableURL)) {
    return {exit_code::malformedURL,
            "ostrel: malformed URL: " + errorText.substr(protocol::kUnusableURL.size()), ""};
  }
  auto parsed = parseErrorText(errorText);
  if (!parsed)
    return {exit_code::failed, "ostrel: " + errorText, ""};
  std::string line = "ostrel: " + asClause(parsed->error.description);
  std::string reason;
  if (parsed->underlying && !parsed->underlying->description.empty()) {
    reason = tidyReason(parsed->underlying->description);
    line += ": " + reason;
  }
  return {exitCodeOf(parsed->error), std::move(line), std::move(reason)};
}

}  // namespace ostrel
