#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <ostrel/host/method_call.h>
#include <ostrel/host/reply.h>

namespace ostrel {

// One input line of serve mode read as a call: {"id": …, "method": …, "channel": …,
// "arguments": …}. The id is kept as the JSON text it was sent as (without the blanks between
// its tokens), so that it comes back exactly: a number beyond 64 bits stays that number, and an
// id of any depth is echoed without being turned into a value.
struct CallLine {
  std::optional<std::string> id;  // absent: the caller wants no reply line
  std::string channel;
  host::MethodCall call{"", host::EncodableValue()};
};

// Why a line is not a call, for its protocolError line, and the id to answer it with.
struct CallLineRefusal {
  std::string id = "null";
  std::string reason;
};

// Reads a line; no step of it recurses as deep as the line nests. "arguments" nested deeper than
// the codec's limit and running out of memory are refusals like any other malformed line. What
// the values mean is the plugin's to judge, as it is for a binary frame: a "request" whose "url"
// no transfer takes is a call, which the plugin answers with its "Url Error" event.
//
// Stateless; safe from any thread.
std::variant<CallLine, CallLineRefusal> readCallLine(std::string_view text);

// The lines that answer a call, with their newline. `id` is JSON text, as CallLine holds it.
std::string replyLine(const std::string& id, const host::ReplyOutcome& reply);
// The reply line appended to `out`, for a writer that formats straight into its output.
void appendReplyLine(const std::string& id, const host::ReplyOutcome& reply, std::string& out);
std::string protocolErrorLine(const CallLineRefusal& refusal);

}  // namespace ostrel
