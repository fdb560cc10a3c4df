/*
 * Runs the single request of a get or download command and turns how it ended into an exit code.
 * Both take the same path: cookies are loaded, the options become request arguments, a
 * RequestRunner hands events to a local handler, the outcome is mapped to a code, and the cookies
 * are saved. The handler of get writes body bytes or event lines through Output, while that of
 * download only moves the progress bar, since its save path travels in the request arguments.
 */
#include "transfer_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <ostrel/plugin/Diagnostics.h>
#include "call_fields.h"
#include "continued_download.h"
#include "cookie_jar.h"
#include "fd_writer.h"
#include "json_value.h"
#include "progress_bar.h"
#include "request_runner.h"

namespace ostrel {
namespace {

using host::EncodableMap;

// Requests are built under this key and get cancels by it, so the two uses must stay the same.
constexpr const char* kKey = "ostrel";

// The status line and header fields that -i writes before the body.
std::string responseHead(const host::MethodCall& event) {
  std::string head =
      "HTTP " + std::to_string(static_cast<long long>(numberOf(event.arguments(), "statusCode"))) +
      "\r\n";
  if (const auto* header = fieldOf(event.arguments(), "header")) {
    if (const auto* fields = std::get_if<EncodableMap>(header)) {
      for (const auto& [name, value] : *fields) {
        const auto* nameText = std::get_if<std::string>(&name);
        const auto* valueText = std::get_if<std::string>(&value);
        // An entry whose name or value is not a string is skipped; with no fields at all, the head
        // is still closed by its blank line.
        if (nameText && valueText)
          head += *nameText + ": " + *valueText + "\r\n";
      }
    }
  }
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
  // A jar that cannot be loaded ends the command before the transfer, so no request is sent and
  // the jar is not saved over.
  if (jar && !loadCookieJar(*jar, command))
    return kExitFailed;
  const int exitCode = transfer();
  // A failed save turns 0 into 1 but leaves 1, 2 or 130 as they are, so it does not mask the
  // transfer's own result.
  if (jar && !saveCookieJar(*jar, command) && exitCode == kExitCompleted)
    return kExitFailed;
  return exitCode;
}

int exitCodeOf(const RequestRunner::Outcome& outcome) {
  switch (outcome.kind) {
    case RequestRunner::Outcome::Kind::completed:
      return kExitCompleted;
    case RequestRunner::Outcome::Kind::interrupted:
      return kExitInterrupted;
    case RequestRunner::Outcome::Kind::failed:
    case RequestRunner::Outcome::Kind::refused:
      std::fprintf(stderr, "%s\n", outcome.error.c_str());
      return kExitFailed;
  }
  return kExitFailed;
}

// Where `get` writes: a file of its own, or standard output.
class Output {
 public:
  static std::unique_ptr<Output> open(const std::optional<std::string>& path) {
    if (!path)
      return std::unique_ptr<Output>(new Output(STDOUT_FILENO, false));
    // O_TRUNC empties an existing file here, before the request runs, so a request that fails
    // later does not bring the old content back.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
      return nullptr;
    return std::unique_ptr<Output>(new Output(fd, true));
  }
  ~Output() {
    // Standard output is only borrowed and stays open for the rest of the process.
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

int runGetRequest(const GetCommand& command) {
  // Built before the output is opened, so options that make no request leave an existing output
  // file untouched.
  auto arguments = requestArguments(command.transfer, command.url, std::nullopt, "get");
  if (!arguments)
    return kExitUsage;
  auto output = Output::open(command.output);
  // Null comes only from a failed open of a given path, which is why command.output can be
  // dereferenced in the message.
  if (!output) {
    std::fprintf(stderr, "ostrel get: cannot open %s: %s\n", command.output->c_str(),
                 std::strerror(errno));
    return kExitFailed;
  }
  RequestRunner runner;
  bool writeFailed = false;
  auto handler = [&](const host::MethodCall& event) {
    // Events that still come after a failed write are dropped, so no later chunk lands behind a
    // gap.
    if (writeFailed)
      return;
    bool written = true;
    // Tested first, so with --events the output holds JSON lines alone, even when the head was
    // asked for too.
    if (command.events) {
      written = output->writer().write(JsonValue::eventLine(event));
    } else if (event.method() == "onResponse" && command.includeHead) {
      written = output->writer().write(responseHead(event));
    } else if (event.method() == "onData") {
      if (const auto* data = fieldOf(event.arguments(), "data")) {
        if (const auto* bytes = std::get_if<std::vector<uint8_t>>(data)) {
          written = output->writer().write(*bytes, {});
        }
      }
    }
    if (!written) {
      writeFailed = true;
      runner.cancel(kKey);
    }
  };
  auto outcome = runner.run(*arguments, handler, {.interruptible = true});
  // A failed write cancels the run, so the write error is reported in place of the outcome that
  // follows from it; Ctrl-C still gives 130.
  if (writeFailed && outcome.kind != RequestRunner::Outcome::Kind::interrupted) {
    std::fprintf(stderr, "ostrel get: cannot write the output: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  return exitCodeOf(outcome);
}

int runDownloadRequest(const DownloadCommand& command) {
  auto arguments = requestArguments(command.transfer, command.url, command.path, "download");
  if (!arguments)
    return kExitUsage;
  if (command.quiet)
    Diagnostics::setFileDescriptor(-1);
  const ContinuedDownload continued(command.url, command.path);
  if (command.continueDownload)
    continued.offerWhatWasLeft();
  std::optional<ProgressBar> progress;
  // When standard error is redirected, progress stays empty and the handler ignores every event.
  if (::isatty(STDERR_FILENO))
    progress.emplace(STDERR_FILENO, true);
  RequestRunner runner;
  auto handler = [&](const host::MethodCall& event) {
    if (progress && event.method() == "onDownload") {
      progress->update(numberOf(event.arguments(), "loaded"), numberOf(event.arguments(), "total"));
    }
  };
  auto outcome = runner.run(*arguments, handler, {.interruptible = true});
  // Finished before exitCodeOf, which may print an error line to the same standard error.
  if (progress)
    progress->finish();
  // Called with or without continueDownload; only a completed run passes true, so an interrupted
  // one settles like a failed one.
  continued.settle(outcome.kind == RequestRunner::Outcome::Kind::completed);
  return exitCodeOf(outcome);
}

}  // namespace

int runGet(const GetCommand& command) {
  return withCookieJar(command.cookieJar, "get", [&] { return runGetRequest(command); });
}

int runDownload(const DownloadCommand& command) {
  return withCookieJar(command.cookieJar, "download", [&] { return runDownloadRequest(command); });
}

}  // namespace ostrel
