#include "transfer_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <ostrel/plugin/Diagnostics.h>
#include "call_fields.h"
#include "exit_status.h"
#include "fd_writer.h"
#include "json_value.h"
#include "progress_bar.h"
#include "request_runner.h"

namespace ostrel {
namespace {

using host::EncodableMap;
using host::EncodableValue;

constexpr const char* kKey = "ostrel";
constexpr int kFirstFailingStatus = 400;

int statusOf(const host::MethodCall& response) {
  return static_cast<int>(numberOf(response.arguments(), "statusCode"));
}

// The lines of a head: the first, then "Name: value" for each text field of `fields`.
std::vector<std::string> headLines(std::string first, const EncodableValue* fields) {
  std::vector<std::string> lines{std::move(first)};
  const auto* map = fields ? std::get_if<EncodableMap>(fields) : nullptr;
  if (map == nullptr)
    return lines;
  for (const auto& [name, value] : *map) {
    const auto* nameText = std::get_if<std::string>(&name);
    const auto* valueText = std::get_if<std::string>(&value);
    if (nameText && valueText)
      lines.push_back(*nameText + ": " + *valueText);
  }
  return lines;
}

std::vector<std::string> responseHeadLines(const host::MethodCall& response) {
  return headLines("HTTP " + std::to_string(statusOf(response)),
                   fieldOf(response.arguments(), "header"));
}

// The status line and header fields that -i writes before the body.
std::string responseHead(const host::MethodCall& response) {
  std::string head;
  for (const auto& line : responseHeadLines(response))
    head += line + "\r\n";
  return head + "\r\n";
}

// What a command tells the user on standard error: with -v the request's head, the response's
// head and every event as it comes ("> ", "< " and "* " lines, a chunk of body by its size);
// unless -s, one line when the command fails.
class Reporter {
 public:
  explicit Reporter(ReportOptions options) : options_(options) {}

  bool silent() const { return options_.silent; }
  bool verbose() const { return options_.verbose; }

  void request(const EncodableMap& arguments) const {
    if (!options_.verbose)
      return;
    const EncodableValue value(arguments);
    for (const auto& line :
         headLines(textOf(value, "method") + " " + textOf(value, "url"), fieldOf(value, "headers")))
      std::fprintf(stderr, "> %s\n", line.c_str());
  }

  void event(const host::MethodCall& event) const {
    if (!options_.verbose)
      return;
    if (event.method() == "onResponse") {
      for (const auto& line : responseHeadLines(event))
        std::fprintf(stderr, "< %s\n", line.c_str());
    }
    if (event.method() == "onData") {
      const auto* data = fieldOf(event.arguments(), "data");
      const auto* bytes = data ? std::get_if<std::vector<uint8_t>>(data) : nullptr;
      std::fprintf(stderr, "* onData: %zu bytes\n", bytes ? bytes->size() : 0);
      return;
    }
    std::fprintf(stderr, "* %s", JsonValue::eventLine(event).c_str());
  }

  // Says `line` unless -s; returns `exitCode`.
  int fail(int exitCode, const std::string& line) const {
    if (!options_.silent)
      std::fprintf(stderr, "%s\n", line.c_str());
    return exitCode;
  }

  int outcome(const RequestRunner::Outcome& outcome) const {
    switch (outcome.kind) {
      case RequestRunner::Outcome::Kind::completed:
        return exit_code::completed;
      case RequestRunner::Outcome::Kind::interrupted:
        return exit_code::interrupted;
      case RequestRunner::Outcome::Kind::failed: {
        const auto report = reportFailure(outcome.error);
        return fail(report.exitCode, report.line);
      }
      case RequestRunner::Outcome::Kind::refused:
        return fail(exit_code::failed, "ostrel: " + outcome.error);
    }
    return exit_code::failed;
  }

 private:
  ReportOptions options_;
};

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
  if (event.method() == "onResponse" && command.includeHead)
    return output.writer().write(responseHead(event));
  if (event.method() == "onData") {
    const auto* data = fieldOf(event.arguments(), "data");
    if (const auto* bytes = data ? std::get_if<std::vector<uint8_t>>(data) : nullptr)
      return output.writer().write(*bytes, {});
  }
  return true;
}

}  // namespace

int runGet(const GetCommand& command) {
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
    if (command.fail && event.method() == "onResponse" && statusOf(event) >= kFirstFailingStatus) {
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

int runDownload(const DownloadCommand& command) {
  const Reporter reporter(command.report);
  auto arguments = requestArguments(command.transfer, command.url, command.path, "download");
  if (!arguments)
    return exit_code::usage;
  if (command.quiet || reporter.silent())
    Diagnostics::setFileDescriptor(-1);
  // With -v the events say how far the download is; a bar would overwrite them.
  std::optional<ProgressBar> progress;
  if (!reporter.silent() && !reporter.verbose() && ::isatty(STDERR_FILENO))
    progress.emplace(STDERR_FILENO, true);
  reporter.request(*arguments);
  RequestRunner runner;
  auto handler = [&](const host::MethodCall& event) {
    reporter.event(event);
    if (progress && event.method() == "onDownload") {
      progress->update(numberOf(event.arguments(), "loaded"), numberOf(event.arguments(), "total"));
    }
  };
  auto outcome = runner.run(*arguments, handler, {.interruptible = true});
  if (progress)
    progress->finish();
  return reporter.outcome(outcome);
}

}  // namespace ostrel
