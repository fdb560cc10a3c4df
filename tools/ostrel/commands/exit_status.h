#pragma once

#include <string>

namespace ostrel {

// The exit codes of the commands. Where a failure class is one that curl also has, the number is
// curl's, so that scripts written around curl read ostrel's codes alike.
namespace exit_code {
inline constexpr int completed = 0;
inline constexpr int failed = 1;  // any other failure
inline constexpr int usage = 2;
inline constexpr int malformedURL = 3;
inline constexpr int couldNotResolve = 6;
inline constexpr int couldNotConnect = 7;
inline constexpr int httpError = 22;  // --fail and a status of 400 or more
inline constexpr int writeError = 23;
inline constexpr int timedOut = 28;
inline constexpr int tlsFailed = 35;
inline constexpr int tooManyRedirects = 47;
inline constexpr int untrustedCertificate = 60;
inline constexpr int interrupted = 130;
}  // namespace exit_code

// The table for --help and the man page, one "  CODE  meaning" line each.
std::string exitCodeTable();

// What a shell user is told about a request that ended in "onError": the exit code for the
// failure's class and one line, "ostrel: <what failed>: <why>" (no line break), made from the
// event's error text, which is the platform's rendering of the error:
//   Optional(Error Domain=NSURLErrorDomain Code=-1004 "Could not connect to the server."
//   UserInfo={NSUnderlyingError={Error Domain=curl Code=7 "Failed to connect to 127.0.0.1 port 1
//   after 0 ms: Couldn't connect to server"}, ...})
// becomes 7 and "ostrel: could not connect to the server: 127.0.0.1 port 1: Couldn't connect to
// server". A text of another form is passed on as it is, after "ostrel: ".
struct FailureReport {
  int exitCode = exit_code::failed;
  std::string line;
  std::string reason;  // the underlying error's text ("No such file or directory"), "" when none
};

FailureReport reportFailure(const std::string& errorText);

}  // namespace ostrel
