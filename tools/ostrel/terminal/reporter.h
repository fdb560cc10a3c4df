#pragma once

#include <string>
#include <vector>

#include <ostrel/host/encodable_value.h>
#include <ostrel/host/method_call.h>
#include "commands/command_line.h"
#include "commands/request_runner.h"

namespace ostrel {

// The HTTP status of an "onResponse" event.
int statusOf(const host::MethodCall& response);
// "HTTP <status>", then "Name: value" for each header field of an "onResponse" event.
std::vector<std::string> responseHeadLines(const host::MethodCall& response);

// What `get` and `download` tell the user on standard error: with -v every event as it comes
// ("* " lines, a chunk of body by its size; the heads' "> " and "< " lines are the wire trace's);
// unless -s, one line when the command fails (exit_status.h makes it).
// Used on the thread that runs the command and on the platform thread that hands it the events,
// one at a time; it holds only the options.
class Reporter {
 public:
  explicit Reporter(ReportOptions options) : options_(options) {}

  bool silent() const { return options_.silent; }
  bool verbose() const { return options_.verbose; }

  // With -v: one event.
  void event(const host::MethodCall& event) const;
  // Says `line` unless -s; returns `exitCode`.
  int fail(int exitCode, const std::string& line) const;
  // The exit code of a request's outcome, saying why it failed unless -s.
  int outcome(const RequestRunner::Outcome& outcome) const;

 private:
  ReportOptions options_;
};

}  // namespace ostrel
