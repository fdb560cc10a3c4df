#include "commands/exit_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <ostrel/foundation/error.h>

namespace ostrel {
namespace {

using foundation::Error;
namespace URLError = foundation::URLError;

struct ReportCase {
  const char* name;
  std::string errorText;  // the event's "error", as the plugin words it
  int exitCode;
  std::string line;
};

std::string optional(const Error& error) {
  return "Optional(" + error.description() + ")";
}

Error urlError(long code, long curlCode, const std::string& reason) {
  return Error::url(code, "http://127.0.0.1:9/x", "curl", curlCode, reason);
}

// The failure classes that no loopback server can cause (a name that does not resolve would ask
// a name server) and the forms that are not the platform's error rendering.
TEST(ReportFailure, NamesTheFailureInOneLineWithItsExitCode) {
  const std::vector<ReportCase> cases = {
      {"resolve",
       optional(urlError(URLError::cannotFindHost, 6, "Could not resolve host: nowhere")), 6,
       "ostrel: a server with the specified hostname could not be found: Could not resolve host: "
       "nowhere"},
      {"connect",
       optional(urlError(URLError::cannotConnectToHost, 7,
                         "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to "
                         "server")),
       7, "ostrel: could not connect to the server: 127.0.0.1 port 9: Couldn't connect to server"},
      {"connection lost", optional(urlError(URLError::networkConnectionLost, 56, "Recv failure")),
       1, "ostrel: the network connection was lost: Recv failure"},
      {"without underlying error", optional(Error(foundation::NSURLErrorDomain, -1007, "too many")),
       47, "ostrel: too many"},
      {"file", Error(foundation::NSCocoaErrorDomain, 640, "no room", {}).description(), 23,
       "ostrel: no room"},
      {"malformed URL", "Url Error http://bad host/", 3, "ostrel: malformed URL: http://bad host/"},
      {"another form", "something else", 1, "ostrel: something else"},
  };
  for (const auto& c : cases) {
    const auto report = reportFailure(c.errorText);
    EXPECT_EQ(report.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(report.line, c.line) << c.name;
  }
}

// --help prints exitCodeTable(); the man page must list the same codes.
TEST(ExitCodes, TheManPageListsEveryCodeOfHelp) {
  std::ifstream in(OSTREL_MAN_PAGE);
  ASSERT_TRUE(in) << OSTREL_MAN_PAGE;
  std::stringstream page;
  page << in.rdbuf();
  std::istringstream table(exitCodeTable());
  int rows = 0;
  for (std::string row; std::getline(table, row); ++rows) {
    const std::string code = std::to_string(std::stoi(row));
    EXPECT_NE(page.str().find(".TP\n.B " + code + "\n"), std::string::npos) << code;
  }
  EXPECT_GE(rows, 13);
}

}  // namespace
}  // namespace ostrel
