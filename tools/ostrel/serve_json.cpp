/*
 * Serves calls given as one JSON object per line and writes replies, protocol errors and plugin
 * events as JSON lines. Input chunks are cut into lines, parsed, counted in the state and sent to
 * the plugin; replies and events come back through callbacks that add to the shared output first
 * and update the state second. That order lets the wait at the end of input, followed by the
 * drain, cover every line added.
 */
#include <cstdio>
#include <string>

#include <ostrel/host/standard_codec.h>
#include "batched_output.h"
#include "json_value.h"
#include "method_name.h"
#include "plugin_host.h"
#include "serve_commands.h"
#include "serve_state.h"

namespace ostrel {
namespace {

using nlohmann::json;

// A call read from one input line.
struct ParsedCall {
  std::optional<json> id;  // absent: the caller wants no reply line
  std::string channel = PluginHost::kChannel;
  host::MethodCall call{"", host::EncodableValue()};
};

// The call on a line, or the protocol error line to answer it with.
std::variant<ParsedCall, json> parseLine(std::string_view text) {
  // With exceptions turned off, a text that does not parse gives a discarded value. A blank line
  // is such a text, so it is answered with "not JSON".
  const json line = json::parse(text, nullptr, false);
  if (line.is_discarded())
    return json{{"id", nullptr}, {"protocolError", "not JSON"}};
  if (!line.is_object())
    return json{{"id", nullptr}, {"protocolError", "not a JSON object"}};
  ParsedCall parsed;
  // An explicit null id counts as present, so that call still gets a reply line, with a null id.
  if (line.contains("id"))
    parsed.id = line["id"];
  // From here on an error line carries the caller's id, or null if there was none, so the caller
  // can match it to its call.
  const json id = parsed.id.value_or(nullptr);
  auto method = line.find("method");
  if (method == line.end() || !method->is_string()) {
    return json{{"id", id}, {"protocolError", "no string \"method\""}};
  }
  if (auto channel = line.find("channel"); channel != line.end()) {
    if (!channel->is_string())
      return json{{"id", id}, {"protocolError", "\"channel\" is not a string"}};
    parsed.channel = channel->get<std::string>();
  }
  host::EncodableValue arguments;
  if (auto given = line.find("arguments"); given != line.end()) {
    // The conversion yields either the value or a text saying why it failed. Without "arguments"
    // the call goes out with a default, null value.
    auto converted = JsonValue::fromJson(*given);
    if (auto* error = std::get_if<std::string>(&converted)) {
      return json{{"id", id}, {"protocolError", "\"arguments\": " + *error}};
    }
    arguments = std::get<host::EncodableValue>(std::move(converted));
  }
  parsed.call = host::MethodCall(method->get<std::string>(), std::move(arguments));
  return parsed;
}

json replyLine(const json& id, const host::ReplyOutcome& reply) {
  switch (reply.kind) {
    case host::ReplyOutcome::Kind::success:
      return json{{"id", id}, {"result", JsonValue::toJson(reply.result)}};
    case host::ReplyOutcome::Kind::error:
      return json{{"id", id},
                  {"error",
                   {{"code", reply.errorCode},
                    {"message", reply.errorMessage ? json(*reply.errorMessage) : json(nullptr)},
                    {"details", JsonValue::toJson(reply.errorDetails)}}}};
    // Leaves the switch for the return below it, which also serves as the function's ending for
    // the compiler.
    case host::ReplyOutcome::Kind::notImplemented:
      break;
  }
  return json{{"id", id}, {"notImplemented", true}};
}

class JsonLineServer {
 public:
  explicit JsonLineServer(int out)
      : output_(out), host_([this](const std::string& channel, host::EncodedMessage message) {
          forwardEvent(channel, std::move(message));
        }) {}

  int run(int in) {
    const int exitCode = serve(in);
    output_.drain();
    return exitCode;
  }

 private:
  int serve(int in) {
    std::string pending;
    const auto ended = readUntilEnd(in, [&](const std::vector<uint8_t>& chunk) {
      pending.append(chunk.begin(), chunk.end());
      handleLines(pending);
      return true;
    });
    // On Ctrl-C an unfinished last line is dropped, while at a normal end it is handled below even
    // without its newline.
    if (ended == InputEnd::interrupted)
      return interruptServe(state_, host_);
    if (!pending.empty())
      handleLine(pending);
    return finishServe(state_, host_, 0);
  }

  // Handles every whole line in `pending` and keeps the unfinished rest.
  void handleLines(std::string& pending) {
    std::size_t start = 0;
    // With "a\nbc\nd" this handles "a" and then "bc", leaves `start` at 5, and the erase keeps "d"
    // for the next chunk. Erasing once after the loop keeps the views into `pending` valid while
    // lines are handled.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      handleLine(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }

  void handleLine(std::string_view text) {
    auto parsed = parseLine(text);
    if (auto* error = std::get_if<json>(&parsed)) {
      output_.post(JsonValue::line(*error), "protocolError");
      return;
    }
    auto& call = std::get<ParsedCall>(parsed);
    // Counted before sending, so that neither the reply nor an event can arrive for a call the
    // state does not know yet.
    auto tracked = state_.callSending(call.channel, &call.call);
    host_.endpoint().invokeAsync(
        call.channel, call.call.method(), call.call.arguments(),
        [this, id = call.id, tracked](host::ReplyOutcome reply) {
          if (id)
            output_.add("reply").addText(JsonValue::line(replyLine(*id, reply)));
          // The reply line is already in the output here; counting the reply first could let the
          // host become idle and drain without it. Both an error and a "not implemented" reply
          // count as refusals and end the tracking.
          state_.replyReceived(tracked, reply.kind == host::ReplyOutcome::Kind::success);
        });
  }

  // On the platform thread: the event is added before its end is counted, and `run` drains the
  // output before it returns, so the host never exits with an event unwritten.
  void forwardEvent(const std::string& channel, host::EncodedMessage message) {
    // Copied out before the message is moved into the decoder, since the error text and the output
    // still need the name.
    const std::string method(methodNameOf(message.head()));
    auto decoded = host::StandardMethodCodec::decodeSegmentedMethodCall(std::move(message));
    if (const auto* error = std::get_if<host::CodecError>(&decoded)) {
      std::fprintf(stderr, "ostrel serve: cannot convert \"%s\" on channel \"%s\" to JSON: %s\n",
                   method.c_str(), channel.c_str(), error->describe().c_str());
      return;
    }
    const auto& event = std::get<host::MethodCall>(decoded);
    // The channel is named in the line only when it is not the plugin's main one.
    JsonValue::appendEventLine(event, channel == PluginHost::kChannel ? nullptr : &channel,
                               output_.add(method).text());
    state_.eventReceived(event);
  }

  BatchedOutput output_;
  ServeState state_;
  PluginHost host_;  // last: stopped first, so no callback outlives the members it uses
};

}  // namespace

int serveJsonLines(int in, int out) {
  JsonLineServer server(out);
  return server.run(in);
}

}  // namespace ostrel
