/*
 * Turns one line of JSON into a method call or a refusal, and formats replies and refusals as
 * one-line JSON. Reading goes in stages: the whole text is validated, ObjectScanner then cuts the
 * top-level object into views of its members' text, and only after that are the members a call
 * needs converted one by one. The scanner does no checking of its own, so validation has to come
 * before it. The views point into the input text, which must stay alive until the call is built.
 */
#include "serve/call_line.h"

#include <map>
#include <new>

#include <ostrel/host/standard_codec.h>
#include <ostrel/plugin/ChannelProtocol.h>
#include <nlohmann/json.hpp>
#include "embedding/plugin_host.h"
#include "serve/json_text.h"
#include "serve/json_value.h"

namespace ostrel {

namespace protocol = plugin::protocol;

namespace {

using nlohmann::json;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The text of one member's value and how deep it nests (0 for a scalar, 1 for a flat array).
struct MemberText {
  std::string_view text;
  int depth = 0;
};

// Walks the text of a JSON object that is known to be valid JSON, one character after another,
// so that nesting costs a counter rather than stack.
class ObjectScanner {
 public:
  explicit ObjectScanner(std::string_view text) : text_(text) {}

  // True when the text is an object; fills `members`, a repeated key keeping its last value.
  bool members(std::map<std::string, MemberText>& members) {
    skipBlanks();
    if (at_ == text_.size() || text_[at_] != '{')
      return false;
    ++at_;
    for (;;) {
      skipBlanks();
      // Covers both `{}` and the brace after the last member. The index needs no bounds check,
      // since valid JSON closes the object.
      if (text_[at_] == '}')
        return true;
      if (text_[at_] == ',')
        ++at_;
      skipBlanks();
      std::string key = keyText();
      skipBlanks();
      ++at_;  // the colon
      skipBlanks();
      members[std::move(key)] = value();
    }
  }

 private:
  void skipBlanks() {
    while (at_ < text_.size() && isBlank(text_[at_]))
      ++at_;
  }

  // From an opening quote to just past its closing quote.
  void skipString() {
    for (++at_; text_[at_] != '"'; ++at_) {
      if (text_[at_] == '\\')
        ++at_;
    }
    ++at_;
  }

  std::string keyText() {
    const std::size_t start = at_;
    skipString();
    const std::string_view quoted = text_.substr(start, at_ - start);
    if (quoted.find('\\') == std::string_view::npos)
      return std::string(quoted.substr(1, quoted.size() - 2));
    return json::parse(quoted).get<std::string>();
  }

  // Takes the value that starts at at_ and leaves at_ just past it. For `[1,[2]]` the depth climbs
  // to 2, which is the depth returned; for `7` it stays 0. Strings are skipped whole, so brackets
  // inside them do not count.
  MemberText value() {
    const std::size_t start = at_;
    int depth = 0;
    int deepest = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        skipString();
      } else if (c == '[' || c == '{') {
        deepest = std::max(deepest, ++depth);
        ++at_;
      } else if (depth == 0 && (c == ',' || c == '}' || isBlank(c))) {
        // A comma, a blank or the enclosing object's brace ends a scalar, and is left unread for
        // members() to handle.
        break;
      } else {
        if (c == ']' || c == '}')
          --depth;
        ++at_;
      }
      // The bracket that brings the depth back to 0 closes the array or object, so the value ends
      // there whatever follows.
      if (depth == 0 && deepest > 0)
        break;
    }
    return MemberText{text_.substr(start, at_ - start), deepest};
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Valid JSON text without the blanks between its tokens, so that it fits on one line.
std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString && isBlank(c))
      continue;
    out += c;
    // The escaped character is copied unexamined, so that \" does not flip inString and blanks
    // later in the string are kept.
    if (inString && c == '\\') {
      out += text[++i];
    } else if (c == '"') {
      inString = !inString;
    }
  }
  return out;
}

// An absent member and one of another type both give nullopt; only the second sets wrongKind,
// which is not reset here.
std::optional<std::string> stringMember(const std::map<std::string, MemberText>& members,
                                        const std::string& name, bool& wrongKind) {
  auto found = members.find(name);
  if (found == members.end())
    return std::nullopt;
  if (found->second.text.front() != '"') {
    wrongKind = true;
    return std::nullopt;
  }
  return json::parse(found->second.text).get<std::string>();
}

std::variant<CallLine, CallLineRefusal> readMembers(
    const std::map<std::string, MemberText>& members, CallLine line) {
  const std::string id = line.id.value_or("null");
  bool wrongKind = false;
  // A missing and a non-string method get the same refusal, so wrongKind is still false when the
  // channel is read.
  const auto method = stringMember(members, "method", wrongKind);
  if (!method)
    return CallLineRefusal{id, "no string \"method\""};
  const auto channel = stringMember(members, "channel", wrongKind);
  // An absent channel takes the default below, but `"channel":null` is refused, as its text does
  // not begin with a quote.
  if (wrongKind)
    return CallLineRefusal{id, "\"channel\" is not a string"};
  line.channel = channel.value_or(PluginHost::kChannel);

  host::EncodableValue arguments;
  if (auto given = members.find("arguments"); given != members.end()) {
    // The depth was counted from the text alone, so arguments that nest too deep are refused
    // before json::parse builds anything. Exactly kMaxDepth levels still pass.
    if (given->second.depth > host::StandardMessageCodec::kMaxDepth) {
      return CallLineRefusal{id, "\"arguments\" nest deeper than " +
                                     std::to_string(host::StandardMessageCodec::kMaxDepth) +
                                     " levels"};
    }
    auto converted = JsonValue::fromJson(json::parse(given->second.text));
    if (auto* error = std::get_if<std::string>(&converted))
      return CallLineRefusal{id, "\"arguments\": " + *error};
    arguments = std::get<host::EncodableValue>(std::move(converted));
  }
  line.call = host::MethodCall(*method, std::move(arguments));
  return line;
}

}  // namespace

std::variant<CallLine, CallLineRefusal> readCallLine(std::string_view text) {
  CallLine line;
  try {
    // accept() checks the whole text without building it, and without recursing.
    if (!json::accept(text))
      return CallLineRefusal{"null", "not JSON"};
    std::map<std::string, MemberText> members;
    if (!ObjectScanner(text).members(members))
      return CallLineRefusal{"null", "not a JSON object"};
    // Taken before the other members are read, so that the refusals readMembers returns can carry
    // it.
    if (auto id = members.find("id"); id != members.end())
      line.id = compact(id->second.text);
    return readMembers(members, std::move(line));
  } catch (const std::bad_alloc&) {
    return CallLineRefusal{line.id.value_or("null"), "not enough memory for this line"};
  }
}

// `id` goes in unescaped because it is already JSON text: escaping it as a string would turn 7
// into "7".
void appendReplyLine(const std::string& id, const host::ReplyOutcome& reply, std::string& out) {
  out += "{\"id\":";
  out += id;
  switch (reply.kind) {
    case host::ReplyOutcome::Kind::success:
      out += ",\"result\":";
      JsonValue::write(reply.result, out);
      break;
    case host::ReplyOutcome::Kind::error:
      out += ",\"error\":{\"code\":";
      appendJsonString(reply.errorCode, out);
      out += ",\"message\":";
      // A missing message becomes null, which keeps it distinct from an empty one, written as "".
      if (reply.errorMessage) {
        appendJsonString(*reply.errorMessage, out);
      } else {
        out += "null";
      }
      out += ",\"details\":";
      JsonValue::write(reply.errorDetails, out);
      out += '}';
      break;
    case host::ReplyOutcome::Kind::notImplemented:
      out += ",\"notImplemented\":true";
      break;
  }
  out += "}\n";
}

std::string replyLine(const std::string& id, const host::ReplyOutcome& reply) {
  std::string out;
  appendReplyLine(id, reply, out);
  return out;
}

// The id is JSON text and goes in raw, while the reason is plain text that may hold quotes and has
// to be escaped.
std::string protocolErrorLine(const CallLineRefusal& refusal) {
  std::string out = "{\"id\":" + refusal.id + ",\"protocolError\":";
  appendJsonString(refusal.reason, out);
  out += "}\n";
  return out;
}

}  // namespace ostrel
