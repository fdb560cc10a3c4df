#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostrel/host/standard_codec.h>
#include <ostrel/net/url.h>
#include "embedding/call_fields.h"
#include "serve/call_line.h"

namespace ostrel {
namespace {

using host::EncodableMap;
using host::EncodableValue;
using nlohmann::json;
using ::testing::HasSubstr;

std::string nestedArrays(int depth, const std::string& inside = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inside +
         std::string(static_cast<std::size_t>(depth), ']');
}

std::string callWithArguments(const std::string& arguments) {
  return R"({"id":1,"method":"m","arguments":)" + arguments + "}";
}

// The call a line was read as, by value: the reading is usually a temporary.
CallLine accepted(std::variant<CallLine, CallLineRefusal> read) {
  if (const auto* refusal = std::get_if<CallLineRefusal>(&read)) {
    ADD_FAILURE() << "refused: " << refusal->reason;
    return CallLine{};
  }
  return std::get<CallLine>(std::move(read));
}

struct IdCase {
  const char* name;
  std::string line;
  std::optional<std::string> id;
};

TEST(CallLine, TheIdIsKeptAsTheTextItWasSentAs) {
  const std::string deep = nestedArrays(20000, "7");
  const IdCase cases[] = {
      {"beyond 64 bits", R"({"id":18446744073709551617,"method":"m"})", "18446744073709551617"},
      {"a float as written", R"({"id":1.50,"method":"m"})", "1.50"},
      {"blanks between tokens dropped", "{ \"id\" : [1, {\"a b\" :\t\"c d\"}] , \"method\":\"m\"}",
       R"([1,{"a b":"c d"}])"},
      {"escapes kept", R"({"id":"q\"\\ \u00e9","method":"m"})", R"("q\"\\ \u00e9")"},
      {"an escaped key", R"({"\u0069d":4,"method":"m"})", "4"},
      {"a repeated key keeps its last value", R"({"id":1,"method":"m","id":2})", "2"},
      {"null is an id", R"({"id":null,"method":"m"})", "null"},
      {"none", R"({"method":"m","other":"\"id\":3"})", std::nullopt},
      {"deeper than any limit", R"({"method":"m","id":)" + deep + "}", deep},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepted(readCallLine(c.line)).id, c.id) << c.name;
}

TEST(CallLine, ReadsMethodChannelAndArguments) {
  const CallLine call = accepted(readCallLine(
      R"({"channel":"c\u0068","arguments":{"key":"k","n":[1,{"$int32":[2]}]},"method":"go"})"));
  EXPECT_EQ(call.channel, "ch");
  EXPECT_EQ(call.call.method(), "go");
  EXPECT_EQ(textOf(call.call.arguments(), "key"), "k");
  ASSERT_NE(fieldOf(call.call.arguments(), "n"), nullptr);
  EXPECT_EQ(*fieldOf(call.call.arguments(), "n"),
            EncodableValue(
                host::EncodableList{EncodableValue(1), EncodableValue(std::vector<int32_t>{2})}));
  EXPECT_EQ(accepted(readCallLine(R"({"method":"go"})")).channel, "ostrel_plugin");
}

TEST(CallLine, ArgumentsUpToTheCodecsDepthAreTakenAndDeeperAreRefused) {
  constexpr int kLimit = host::StandardMessageCodec::kMaxDepth;
  EXPECT_TRUE(
      std::holds_alternative<CallLine>(readCallLine(callWithArguments(nestedArrays(kLimit)))));
  EXPECT_TRUE(std::holds_alternative<CallLineRefusal>(
      readCallLine(callWithArguments(nestedArrays(kLimit + 1)))));
}

struct RefusalCase {
  const char* name;
  std::string line;
  std::string id;
  const char* reason;
};

TEST(CallLine, MalformedLinesAreRefusedWithTheirId) {
  const RefusalCase cases[] = {
      {"not JSON", "{\"id\":1,", "null", "not JSON"},
      {"invalid UTF-8", "{\"id\":1,\"method\":\"\xC3\x28\"}", "null", "not JSON"},
      {"not an object", "[1,2]", "null", "not a JSON object"},
      {"no method", R"({"id":5})", "5", "no string \"method\""},
      {"method not a string", R"({"id":"x","method":["m"]})", "\"x\"", "no string \"method\""},
      {"channel not a string", R"({"id":2,"method":"m","channel":{}})", "2", "\"channel\""},
      {"arguments not convertible", callWithArguments(R"({"$uint8":"***"})"), "1", "$uint8"},
      {"arguments far too deep", callWithArguments(nestedArrays(15500)), "1", "deeper than 512"},
  };
  for (const auto& c : cases) {
    const auto read = readCallLine(c.line);
    const auto* refusal = std::get_if<CallLineRefusal>(&read);
    ASSERT_NE(refusal, nullptr) << c.name;
    EXPECT_EQ(refusal->id, c.id) << c.name;
    EXPECT_THAT(refusal->reason, HasSubstr(c.reason)) << c.name;
    const json line = json::parse(protocolErrorLine(*refusal));
    EXPECT_EQ(line["id"], json::parse(c.id)) << c.name;
    EXPECT_EQ(line["protocolError"], refusal->reason) << c.name;
  }
}

// A URL longer than any transfer takes is the plugin's to refuse, as it is in a binary frame: the
// line is a call that carries it whole.
TEST(CallLine, AnOverlongURLIsACallForThePluginToJudge) {
  const std::string url(net::kMaxURLLength + 1, 'a');
  const auto read =
      readCallLine(R"({"id":3,"method":"request","arguments":{"url":")" + url + "\"}}");
  const auto* line = std::get_if<CallLine>(&read);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->id, "3");
  EXPECT_EQ(line->call.method(), "request");
  EXPECT_EQ(line->call.arguments(), EncodableValue(EncodableMap{{"url", url}}));
}

TEST(CallLine, ReplyLinesCarryTheIdTextAndTheOutcome) {
  const std::string id = "18446744073709551617";
  host::ReplyOutcome success;
  success.kind = host::ReplyOutcome::Kind::success;
  success.result = EncodableMap{{EncodableValue("a"), EncodableValue(1)}};
  host::ReplyOutcome error;
  error.kind = host::ReplyOutcome::Kind::error;
  error.errorCode = "bad";
  error.errorMessage = "it \"broke\"";
  error.errorDetails = EncodableValue(std::vector<uint8_t>{1, 2});
  host::ReplyOutcome errorWithoutMessage = error;
  errorWithoutMessage.errorMessage.reset();
  const host::ReplyOutcome notImplemented;

  const std::pair<const host::ReplyOutcome*, json> cases[] = {
      {&success, {{"result", {{"a", 1}}}}},
      {&error,
       {{"error",
         {{"code", "bad"}, {"message", "it \"broke\""}, {"details", {{"$uint8", "AQI="}}}}}}},
      {&errorWithoutMessage,
       {{"error", {{"code", "bad"}, {"message", nullptr}, {"details", {{"$uint8", "AQI="}}}}}}},
      {&notImplemented, {{"notImplemented", true}}},
  };
  for (const auto& [outcome, expected] : cases) {
    const std::string line = replyLine(id, *outcome);
    ASSERT_TRUE(line.starts_with("{\"id\":" + id + ",")) << line;
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    json parsed = json::parse(line);
    parsed.erase("id");
    EXPECT_EQ(parsed, expected) << line;
  }
}

}  // namespace
}  // namespace ostrel
