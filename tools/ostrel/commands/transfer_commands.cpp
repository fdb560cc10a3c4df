#include "commands/transfer_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <ostrel/plugin/ChannelProtocol.h>
#include <ostrel/plugin/Diagnostics.h>
#include "commands/continued_download.h"
#include "commands/cookie_jar.h"
#include "commands/exit_status.h"
#include "commands/request_runner.h"
#include "embedding/call_fields.h"
#include "output/fd_writer.h"
#include "serve/json_value.h"
#include "terminal/progress_bar.h"
#include "terminal/reporter.h"

namespace ostrel {

namespace protocol = plugin::protocol;

namespace {

using host::EncodableMap;

constexpr const char* kKey = "ostrel";
constexpr int kFirstFailingStatus = 400;

// The status line and header fields that -i writes before the body.
std::string responseHead(const host::MethodCall& response) {
  std::string head;
  for (const auto& line : responseHeadLines(response))
    head += line + "\r\n";
  return head + "\r\n";
}

// Builds the request, or says on standard error why the options cannot make one.
std::optional<EncodableMap> requestArguments(const TransferOptions& options, const std::string& url,
                                             const std::optional<std::string>& savePath,
                                             const char* commandName) {
  auto arguments = buildRequestArguments(options, kKey, url, savePath);
  if (auto* error = std::get_if<std::string>(&arguments)) {
    std::fprintf(stderr, "ostrel %s: %s (see 'ostrel %s --help')\n", commandName, error->c_str(),
                 commandName);
    return std::nullopt;
  }
  return std::get<EncodableMap>(std::move(arguments));
}

// Runs `transfer` with the cookies of `jar` (when given), saving them back however it ended.
template <class Transfer>
int withCookieJar(const std::optional<std::string>& jar, const char* command, Transfer transfer) {
  if (jar && !loadCookieJar(*jar, command))
    return exit_code::failed;
  const int exitCode = transfer();
  if (jar && !saveCookieJar(*jar, command) && exitCode == exit_code::completed)
    return exit_code::failed;
  return exitCode;
}

// Where `get` writes: a file of its own, or standard output.
class Output {
 public:
  static std::unique_ptr<Output> open(const std::optional<std::string>& path) {
    if (!path)
      return std::unique_ptr<Output>(new Output(STDOUT_FILENO, false));
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
      return nullptr;
    return std::unique_ptr<Output>(new Output(fd, true));
  }
  ~Output() {
    if (owned_)
      ::close(fd_);
  }
  FdWriter& writer() { return writer_; }

 private:
  Output(int fd, bool owned) : fd_(fd), owned_(owned), writer_(fd) {}
  int fd_;
  bool owned_;
  FdWriter writer_;
};

// Writes what `get` writes for one event; false when the output takes no more.
bool writeEvent(const GetCommand& command, Output& output, const host::MethodCall& event) {
  if (command.events)
    return output.writer().write(JsonValue::eventLine(event));
  if (event.method() == protocol::kOnResponse && command.includeHead)
    return output.writer().write(responseHead(event));
  if (event.method() == protocol::kOnData) {
    if (const auto* bytes = bytesFieldOf(event.arguments(), protocol::arg::kData))
      return output.writer().write(*bytes, {});
  }
  return true;
}

int runGetRequest(const GetCommand& command) {
  const Reporter reporter(command.report);
  auto arguments = requestArguments(command.transfer, command.url, std::nullopt, "get");
  if (!arguments)
    return exit_code::usage;
  auto output = Output::open(command.output);
  if (!output) {
    return reporter.fail(exit_code::writeError,
                         "ostrel: cannot open " + *command.output + ": " + std::strerror(errno));
  }
  reporter.request(*arguments);
  RequestRunner runner;
  // Set on the platform thread while the request runs; read once `run` has returned.
  int writeErrno = 0;
  int failingStatus = 0;
  auto handler = [&](const host::MethodCall& event) {
    reporter.event(event);
    if (writeErrno != 0 || failingStatus != 0)
      return;
    if (command.fail && event.method() == protocol::kOnResponse &&
        statusOf(event) >= kFirstFailingStatus) {
      failingStatus = statusOf(event);
      runner.cancel(kKey);
      return;
    }
    if (!writeEvent(command, *output, event)) {
      writeErrno = errno != 0 ? errno : EIO;
      runner.cancel(kKey);
    }
  };
  auto outcome = runner.run(*arguments, handler, {.interruptible = true});
  if (outcome.kind == RequestRunner::Outcome::Kind::interrupted)
    return exit_code::interrupted;
  if (failingStatus != 0) {
    return reporter.fail(exit_code::httpError,
                         "ostrel: the server answered HTTP " + std::to_string(failingStatus));
  }
  if (writeErrno != 0) {
    return reporter.fail(exit_code::writeError, std::string("ostrel: cannot write the output: ") +
                                                    std::strerror(writeErrno));
  }
  return reporter.outcome(outcome);
}

int runDownloadRequest(const DownloadCommand& command) {
  const Reporter reporter(command.report);
  auto arguments = requestArguments(command.transfer, command.url, command.path, "download");
  if (!arguments)
    return exit_code::usage;
  if (command.quiet || reporter.silent())
    plugin::Diagnostics::setFileDescriptor(-1);
  const ContinuedDownload continued(command.url, command.path, reporter.silent());
  if (command.continueDownload)
    continued.offerWhatWasLeft();
  // With -v the events say how far the download is; a bar would overwrite them.
  std::optional<ProgressBar> progress;
  if (!reporter.silent() && !reporter.verbose() && ::isatty(STDERR_FILENO))
    progress.emplace(STDERR_FILENO, true);
  reporter.request(*arguments);
  RequestRunner runner;
  auto handler = [&](const host::MethodCall& event) {
    reporter.event(event);
    if (progress && event.method() == protocol::kOnDownload) {
      progress->update(numberOf(event.arguments(), protocol::arg::kLoaded),
                       numberOf(event.arguments(), protocol::arg::kTotal));
    }
  };
  auto outcome = runner.run(*arguments, handler, {.interruptible = true});
  if (progress)
    progress->finish();
  continued.settle(outcome.kind == RequestRunner::Outcome::Kind::completed);
  return reporter.outcome(outcome);
}

}  // namespace

int runGet(const GetCommand& command) {
  return withCookieJar(command.cookieJar, "get", [&] { return runGetRequest(command); });
}

int runDownload(const DownloadCommand& command) {
  return withCookieJar(command.cookieJar, "download", [&] { return runDownloadRequest(command); });
}

}  // namespace ostrel
