#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/request_arguments.h"

namespace ostrel {

struct DemoCommand {};

// What `get` and `download` tell a shell user on standard error.
struct ReportOptions {
  bool silent = false;           // -s: no error line, progress bar or diagnostic lines
  bool verbose = false;          // -v: the heads as they went out and came in, and every event
  bool showCredentials = false;  // --show-credentials: -v shows credential values too
};

// --retry N: a transient failure (a timeout, or HTTP 408, 429, 500, 502, 503, 504) runs the
// request again, up to `count` more times, while nothing of its body has been written.
struct RetryOptions {
  int count = 0;
  std::optional<double> delay;  // --retry-delay S; otherwise 1 s, doubling each time
};

struct GetCommand {
  TransferOptions transfer;
  ReportOptions report;
  std::string url;
  std::optional<std::string> output;    // -o FILE ("-": standard output); standard output otherwise
  bool remoteName = false;              // -O: the URL's last path segment names the file
  bool includeHead = false;             // -i (and -I)
  bool headOnly = false;                // -I: a HEAD request, its head written
  std::optional<std::string> writeOut;  // -w FORMAT, written to standard output at the end
  RetryOptions retry;
  bool events = false;                   // --events
  bool fail = false;                     // -f: an HTTP status of 400 or more is a failure
  std::optional<std::string> cookieJar;  // --cookie-jar FILE
};

struct DownloadCommand {
  TransferOptions transfer;
  ReportOptions report;
  std::string url;
  std::string path;
  bool quiet = false;                    // -q: no diagnostic lines
  std::optional<std::string> cookieJar;  // --cookie-jar FILE
  bool continueDownload = false;         // --continue: go on from what an earlier run left
  RetryOptions retry;
};

struct ServeCommand {
  bool binary = false;
  std::optional<std::string> stateDir;  // --state-dir DIR (JSON lines only)
};

// A command line that names something to do.
struct CommandLine {
  std::variant<DemoCommand, GetCommand, DownloadCommand, ServeCommand> command;
  std::vector<std::string> caCertificates;  // --cacert FILE, in order
  bool insecure = false;                    // -k: no verification of server certificates
};

// A command line that asks for help or the versions (exit code 0, the text for standard output)
// or is wrong (exit code 2, a one-line hint for standard error).
struct Usage {
  int exitCode = 2;
  std::string text;
};

std::variant<CommandLine, Usage> parseCommandLine(int argc, const char* const* argv);

}  // namespace ostrel
