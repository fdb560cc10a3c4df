#include "commands/transfer_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <ostrel/net/url.h>
#include <ostrel/plugin/ChannelProtocol.h>
#include <ostrel/plugin/Diagnostics.h>
#include "commands/continued_download.h"
#include "commands/cookie_jar.h"
#include "commands/exit_status.h"
#include "commands/request_runner.h"
#include "commands/write_out.h"
#include "embedding/call_fields.h"
#include "output/fd_writer.h"
#include "serve/json_value.h"
#include "terminal/interrupt_signal.h"
#include "terminal/progress_console.h"
#include "terminal/reporter.h"
#include "terminal/wire_trace.h"

namespace ostrel {

namespace protocol = plugin::protocol;

namespace {

using host::EncodableMap;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "ostrel";
constexpr int kFirstFailingStatus = 400;

// The status line and header fields that -i writes before the body: the status line as it came
// when the wire trace saw it, "HTTP <status>" otherwise.
std::string responseHead(const host::MethodCall& response, const WireTrace* trace) {
  auto lines = responseHeadLines(response);
  if (trace && !trace->lastStatusLine().empty())
    lines.front() = trace->lastStatusLine();
  std::string head;
  for (const auto& line : lines)
    head += line + "\r\n";
  return head + "\r\n";
}

// The value of the response's header field `name`, in any letter case; "" when absent.
std::string headerField(const host::MethodCall& response, const char* name) {
  const auto* fields = fieldOf(response.arguments(), protocol::arg::kHeader);
  const auto* map = fields ? std::get_if<EncodableMap>(fields) : nullptr;
  if (map == nullptr)
    return "";
  for (const auto& [key, value] : *map) {
    const auto* keyText = std::get_if<std::string>(&key);
    const auto* valueText = std::get_if<std::string>(&value);
    if (keyText && valueText && ::strcasecmp(keyText->c_str(), name) == 0)
      return *valueText;
  }
  return "";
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

// -O: the last segment of the URL's path, taken as it is written, so it can never name another
// directory; nullopt when it is empty, "." or "..".
std::optional<std::string> remoteFileName(const std::string& url) {
  const auto parsed = net::URL::parse(url);
  if (!parsed)
    return std::nullopt;
  const std::string path = parsed->path();
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return std::nullopt;
  return name;
}

// Where `get` writes: a file of its own, or standard output ("-" or no -o).
class Output {
 public:
  static std::unique_ptr<Output> open(const std::optional<std::string>& path) {
    if (!path || *path == "-")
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

// A status curl's --retry takes for a passing fault of the server.
bool isTransientStatus(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// The tries of one command: whether a failed one goes again, and the wait before it.
class Retries {
 public:
  explicit Retries(const RetryOptions& options) : options_(options) {}

  bool left() const { return done_ < options_.count; }
  // Says why and how long unless `silent`, waits, and counts the try; false when Ctrl-C came.
  bool waitBeforeNext(const std::string& why, bool silent) {
    const double seconds = options_.delay ? *options_.delay : std::ldexp(1.0, done_);
    ++done_;
    if (!silent) {
      std::fprintf(stderr, "ostrel: %s; trying again in %g s (%d of %d)\n", why.c_str(), seconds,
                   done_, options_.count);
    }
    pollfd interrupt{InterruptSignal::fd(), POLLIN, 0};
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (::poll(&interrupt, interrupt.fd >= 0 ? 1 : 0, static_cast<int>(wait.count())) > 0)
        return false;
    }
    return true;
  }

 private:
  RetryOptions options_;
  int done_ = 0;
};

// What one try of `get` saw; set on the platform thread while it runs, read once `run` returned.
struct GetTry {
  RequestRunner::Outcome outcome;
  int writeErrno = 0;
  int failingStatus = 0;    // -f and a status of 400 or more
  int transientStatus = 0;  // a status to try again on, while tries are left
  int status = 0;
  std::string contentType;
  int64_t bodyBytes = 0;
  bool wroteAnything = false;
  Clock::duration took{};
};

// Writes what `get` writes for one event; false when the output takes no more.
bool writeEvent(const GetCommand& command, Output& output, const host::MethodCall& event,
                const WireTrace* trace, GetTry& state) {
  if (command.events) {
    state.wroteAnything = true;
    return output.writer().write(JsonValue::eventLine(event));
  }
  if (event.method() == protocol::kOnResponse && command.includeHead) {
    state.wroteAnything = true;
    return output.writer().write(responseHead(event, trace));
  }
  if (event.method() == protocol::kOnData) {
    if (const auto* bytes = bytesFieldOf(event.arguments(), protocol::arg::kData)) {
      state.wroteAnything = state.wroteAnything || !bytes->empty();
      return output.writer().write(*bytes, {});
    }
  }
  return true;
}

// One line on standard error unless -s: a write that failed, worded for a reader gone away.
std::string writeFailure(int error) {
  if (error == EPIPE)
    return "ostrel: the output was closed before the body ended (broken pipe)";
  return std::string("ostrel: cannot write the output: ") + std::strerror(error);
}

// The wire trace, installed when something of the command needs it (-v, -i, -w).
WireTrace* traceFor(const ReportOptions& report, bool needsHeads) {
  if (!report.verbose && !needsHeads)
    return nullptr;
  return &WireTrace::install({.show = report.verbose, .showCredentials = report.showCredentials});
}

// `get` once its options make a request and its output is open: the tries, what each writes,
// and the exit code.
class GetRun {
 public:
  GetRun(const GetCommand& command, EncodableMap arguments, Output& output)
      : command_(command),
        reporter_(command.report),
        arguments_(std::move(arguments)),
        output_(output),
        trace_(traceFor(command.report, command.includeHead || command.writeOut)),
        retries_(command.retry) {}

  int run() {
    for (;;) {
      const GetTry done = runTry(retries_.left());
      if (done.outcome.kind == RequestRunner::Outcome::Kind::interrupted)
        return exit_code::interrupted;
      if (const auto why = retryReason(done)) {
        if (!retries_.waitBeforeNext(*why, reporter_.silent()))
          return exit_code::interrupted;
        continue;
      }
      const int exitCode = exitCodeOf(done);
      if (command_.writeOut)
        writeOut(done, exitCode);
      return exitCode;
    }
  }

 private:
  GetTry runTry(bool mayRetry) {
    GetTry state;
    const auto started = Clock::now();
    state.outcome = runner_.run(
        arguments_, [&](const host::MethodCall& event) { take(event, mayRetry, state); },
        {.interruptible = true});
    state.took = Clock::now() - started;
    return state;
  }

  // On the platform thread: one event of the running try.
  void take(const host::MethodCall& event, bool mayRetry, GetTry& state) {
    reporter_.event(event);
    if (state.writeErrno != 0 || state.failingStatus != 0 || state.transientStatus != 0)
      return;
    if (event.method() == protocol::kOnResponse) {
      state.status = statusOf(event);
      state.contentType = headerField(event, "Content-Type");
      if (mayRetry && isTransientStatus(state.status)) {
        state.transientStatus = state.status;
        runner_.cancel(kKey);
        return;
      }
      if (command_.fail && state.status >= kFirstFailingStatus) {
        state.failingStatus = state.status;
        runner_.cancel(kKey);
        return;
      }
    }
    if (event.method() == protocol::kOnData) {
      if (const auto* bytes = bytesFieldOf(event.arguments(), protocol::arg::kData))
        state.bodyBytes += static_cast<int64_t>(bytes->size());
    }
    if (!writeEvent(command_, output_, event, trace_, state)) {
      state.writeErrno = errno != 0 ? errno : EIO;
      runner_.cancel(kKey);
    }
  }

  // Why the try is to be made again; nothing when its end is the command's. A transient status
  // was only taken for one while tries were left.
  std::optional<std::string> retryReason(const GetTry& done) const {
    if (done.transientStatus != 0)
      return "the server answered HTTP " + std::to_string(done.transientStatus);
    const bool timedOut = done.outcome.kind == RequestRunner::Outcome::Kind::failed &&
                          reportFailure(done.outcome.error).exitCode == exit_code::timedOut;
    if (timedOut && retries_.left() && done.writeErrno == 0 && !done.wroteAnything)
      return "the request timed out";
    return std::nullopt;
  }

  int exitCodeOf(const GetTry& done) const {
    if (done.failingStatus != 0) {
      return reporter_.fail(exit_code::httpError, "ostrel: the server answered HTTP " +
                                                      std::to_string(done.failingStatus));
    }
    if (done.writeErrno != 0)
      return reporter_.fail(exit_code::writeError, writeFailure(done.writeErrno));
    return reporter_.outcome(done.outcome);
  }

  void writeOut(const GetTry& done, int exitCode) const {
    const std::string lastURL = trace_ ? trace_->lastURL() : "";
    const auto out = formatWriteOut(*command_.writeOut,
                                    {.httpCode = done.status,
                                     .sizeDownload = done.bodyBytes,
                                     .timeTotal = std::chrono::duration<double>(done.took).count(),
                                     .urlEffective = lastURL.empty() ? command_.url : lastURL,
                                     .contentType = done.contentType,
                                     .exitCode = exitCode});
    for (const auto& name : out.unknown) {
      if (!reporter_.silent())
        std::fprintf(stderr, "ostrel: -w: unknown variable %%{%s}\n", name.c_str());
    }
    FdWriter(STDOUT_FILENO).write(out.text);
  }

  const GetCommand& command_;
  const Reporter reporter_;
  const EncodableMap arguments_;
  Output& output_;
  const WireTrace* const trace_;  // null unless installed; lives as long as the process
  Retries retries_;
  RequestRunner runner_;
};

int runGetRequest(const GetCommand& command) {
  const Reporter reporter(command.report);
  auto arguments = requestArguments(command.transfer, command.url, std::nullopt, "get");
  if (!arguments)
    return exit_code::usage;
  std::optional<std::string> path = command.output;
  if (command.remoteName) {
    path = remoteFileName(command.url);
    if (!path) {
      return reporter.fail(exit_code::writeError,
                           "ostrel: -O: the URL's path ends in no file name: " + command.url);
    }
  }
  auto output = Output::open(path);
  if (!output) {
    return reporter.fail(exit_code::writeError,
                         "ostrel: cannot open " + *path + ": " + std::strerror(errno));
  }
  return GetRun(command, std::move(*arguments), *output).run();
}

// Why a download could not be placed at `path`, found before any byte is fetched; "" when the
// place looks fit. The directory must exist and take new files, and `path` must not name one.
std::string placementProblem(const std::string& path) {
  if (path.empty())
    return "PATH is empty";
  if (path.back() == '/')
    return path + " names a directory; give the file's name too";
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return path + " is a directory; give the file's name too";
  const auto slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::stat(directory.c_str(), &info) != 0)
    return "cannot write " + path + ": " + directory + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode))
    return "cannot write " + path + ": " + directory + " is not a directory";
  if (::access(directory.c_str(), W_OK | X_OK) != 0)
    return "cannot write " + path + ": " + directory + ": " + std::strerror(errno);
  return "";
}

// The exit code of a download's outcome; a file that could not be placed is worded around PATH.
int downloadOutcome(const Reporter& reporter, const RequestRunner::Outcome& outcome,
                    const std::string& path) {
  if (outcome.kind == RequestRunner::Outcome::Kind::failed) {
    const auto report = reportFailure(outcome.error);
    if (report.exitCode == exit_code::writeError) {
      return reporter.fail(report.exitCode,
                           "ostrel: cannot put the download at " + path +
                               (report.reason.empty() ? "" : ": " + report.reason));
    }
  }
  return reporter.outcome(outcome);
}

int runDownloadRequest(const DownloadCommand& command) {
  const Reporter reporter(command.report);
  auto arguments = requestArguments(command.transfer, command.url, command.path, "download");
  if (!arguments)
    return exit_code::usage;
  if (const auto problem = placementProblem(command.path); !problem.empty())
    return reporter.fail(exit_code::writeError, "ostrel: " + problem);
  if (command.quiet || reporter.silent())
    plugin::Diagnostics::setFileDescriptor(-1);
  traceFor(command.report, false);
  const ContinuedDownload continued(command.url, command.path, reporter.silent());
  continued.prepare(command.continueDownload);
  // With -v the events say how far the download is; a bar would overwrite them.
  std::optional<ProgressConsole> progress;
  if (!reporter.silent() && !reporter.verbose() && ::isatty(STDERR_FILENO))
    progress.emplace(STDERR_FILENO, command.quiet ? -1 : STDOUT_FILENO);
  RequestRunner runner;
  Retries retries(command.retry);
  for (;;) {
    auto handler = [&](const host::MethodCall& event) {
      reporter.event(event);
      if (progress && event.method() == protocol::kOnDownload) {
        progress->update(numberOf(event.arguments(), protocol::arg::kLoaded),
                         numberOf(event.arguments(), protocol::arg::kTotal));
      }
    };
    auto outcome = runner.run(*arguments, handler, {.interruptible = true});
    if (outcome.kind == RequestRunner::Outcome::Kind::failed && retries.left() &&
        reportFailure(outcome.error).exitCode == exit_code::timedOut) {
      if (!retries.waitBeforeNext("the request timed out", reporter.silent()))
        return exit_code::interrupted;
      continue;
    }
    if (progress)
      progress->finish();
    continued.settle(outcome.kind == RequestRunner::Outcome::Kind::completed);
    return downloadOutcome(reporter, outcome, command.path);
  }
}

}  // namespace

int runGet(const GetCommand& command) {
  return withCookieJar(command.cookieJar, "get", [&] { return runGetRequest(command); });
}

int runDownload(const DownloadCommand& command) {
  return withCookieJar(command.cookieJar, "download", [&] { return runDownloadRequest(command); });
}

}  // namespace ostrel
