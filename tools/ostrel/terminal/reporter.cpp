/*
 * Turns events and outcomes into text on standard error and into exit codes. Verbose mode prints
 * each event, with payloads reduced to a size and credentials hidden unless asked for; `outcome`
 * picks the exit code and passes failures through `fail`, which prints unless silent.
 */
#include "terminal/reporter.h"

#include <cstdio>

#include <ostrel/plugin/ChannelProtocol.h>
#include "commands/exit_status.h"
#include "embedding/call_fields.h"
#include "serve/json_value.h"
#include "terminal/wire_trace.h"

namespace ostrel {

namespace protocol = plugin::protocol;

using host::EncodableMap;
using host::EncodableValue;

int statusOf(const host::MethodCall& response) {
  return static_cast<int>(numberOf(response.arguments(), protocol::arg::kStatusCode));
}

namespace {

// The lines of a head: the first, then "Name: value" for each text field of `fields`.
std::vector<std::string> headLines(std::string first, const EncodableValue* fields) {
  std::vector<std::string> lines{std::move(first)};
  // Fields that are absent or not a map leave just the first line.
  const auto* map = fields ? std::get_if<EncodableMap>(fields) : nullptr;
  if (map == nullptr)
    return lines;
  for (const auto& [name, value] : *map) {
    const auto* nameText = std::get_if<std::string>(&name);
    const auto* valueText = std::get_if<std::string>(&value);
    // A field whose name or value is not text is skipped, not converted.
    if (nameText && valueText)
      lines.push_back(*nameText + ": " + *valueText);
  }
  return lines;
}

// An "onResponse" event with the values of its credential header fields (Set-Cookie) hidden, as
// the wire trace hides them.
host::MethodCall withCredentialsHidden(const host::MethodCall& event) {
  // Works on a copy, so the caller's event keeps its real values.
  EncodableValue arguments = event.arguments();
  auto* map = std::get_if<EncodableMap>(&arguments);
  const auto header = map ? map->find(EncodableValue(std::string(protocol::arg::kHeader)))
                          : EncodableMap::iterator();
  // Testing `map` first matters: without a map, `header` is an empty iterator that must be neither
  // compared nor followed. An event without a header map is returned as it came.
  auto* fields = map && header != map->end() ? std::get_if<EncodableMap>(&header->second) : nullptr;
  if (fields == nullptr)
    return event;
  for (auto& [name, value] : *fields) {
    const auto* nameText = std::get_if<std::string>(&name);
    if (nameText && WireTrace::isCredentialField(*nameText))
      value = EncodableValue(std::string("<hidden>"));
  }
  return host::MethodCall(event.method(), std::move(arguments));
}

}  // namespace

std::vector<std::string> responseHeadLines(const host::MethodCall& response) {
  return headLines("HTTP " + std::to_string(statusOf(response)),
                   fieldOf(response.arguments(), protocol::arg::kHeader));
}

void Reporter::event(const host::MethodCall& event) const {
  if (!options_.verbose)
    return;
  // Prints the size in place of the body; a missing or non-bytes field counts as 0.
  if (event.method() == protocol::kOnData) {
    const auto* bytes = bytesFieldOf(event.arguments(), protocol::arg::kData);
    std::fprintf(stderr, "* onData: %zu bytes\n", bytes ? bytes->size() : 0);
    return;
  }
  // Only response events go through the hiding step; others are printed as they are.
  const bool hides = !options_.showCredentials && event.method() == protocol::kOnResponse;
  std::fprintf(stderr, "* %s",
               JsonValue::eventLine(hides ? withCredentialsHidden(event) : event).c_str());
}

int Reporter::fail(int exitCode, const std::string& line) const {
  // Silence drops the line but not the exit code, so a script can still tell the result.
  if (!options_.silent)
    std::fprintf(stderr, "%s\n", line.c_str());
  return exitCode;
}

int Reporter::outcome(const RequestRunner::Outcome& outcome) const {
  switch (outcome.kind) {
    case RequestRunner::Outcome::Kind::completed:
      return exit_code::completed;
    case RequestRunner::Outcome::Kind::interrupted:
      return exit_code::interrupted;
    // Here the report chooses both the code and the line, whereas a refused request has the
    // general failure code and shows its error text directly.
    case RequestRunner::Outcome::Kind::failed: {
      const auto report = reportFailure(outcome.error);
      return fail(report.exitCode, report.line);
    }
    case RequestRunner::Outcome::Kind::refused:
      return fail(exit_code::failed, "ostrel: " + outcome.error);
  }
  // Reached only by a kind outside the four cases, which then counts as a failure.
  return exit_code::failed;
}

}  // namespace ostrel
