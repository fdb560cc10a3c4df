// Inbound calls: replies, argument conversions, and calls outside the protocol.
#include <gtest/gtest.h>

#include <ostrel/plugin/CallArguments.h>
#include <ostrel/testserver/fixture_server.h>
#include "plugin_harness.h"

namespace ostrel::plugin_test {
namespace {

using host::EncodableMap;
using host::EncodableValue;

TEST(CallReplies, CancelAndUnknownMethodsAreAnsweredWithMaps) {
  PluginHarness harness;
  // No task runs under this key, yet "cancel" is answered as if one had been cancelled.
  const EncodableValue arguments(EncodableMap{{"key", "nothing-runs-here"}});
  struct Case {
    const char* method;
    EncodableValue reply;
  };
  // Method names are matched by exact case: "Cancel" gets the empty map of an unknown method, not
  // the reply to "cancel".
  const Case cases[] = {
      {"cancel", EncodableValue(EncodableMap{{"error", "cancelled"}})},
      {"Cancel", EncodableValue(EncodableMap{})},
      {"REQUEST", EncodableValue(EncodableMap{})},
      {"ping", EncodableValue(EncodableMap{})},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.method);
    host::ReplyOutcome reply = harness.call(each.method, arguments);
    // An unknown method counts as a success with an empty map, not as an error.
    EXPECT_EQ(reply.kind, host::ReplyOutcome::Kind::success);
    EXPECT_EQ(reply.result, each.reply);
  }
}

TEST(CallReplies, CallsOutsideTheProtocolGetAnInvalidArgumentsError) {
  // Gives the cases a URL that would work, so that a request started by mistake would show up in
  // the request count at the end.
  fixtures::FixtureServer server(serverOptions());
  PluginHarness harness;
  struct Case {
    const char* name;
    const char* method;
    EncodableValue arguments;
    const char* message;
  };
  const std::string url = server.url("/echo");
  // The messages show the order of the checks: the map's keys, then "key", then "method", then
  // "url". With both method and url absent, the method is the one reported. A single integer key
  // spoils the whole map even when "key" itself is fine, and "ping" with a null key fails although
  // its name is unknown, so arguments are checked before the method name.
  const Case cases[] = {
      {"no arguments", "request", EncodableValue(), "the arguments must be a map with string keys"},
      {"a list", "cancel", EncodableValue(host::EncodableList{"k"}),
       "the arguments must be a map with string keys"},
      {"an integer map key", "cancel", EncodableValue(EncodableMap{{"key", "k"}, {1, 2}}),
       "the arguments must be a map with string keys"},
      {"no key", "cancel", EncodableValue(EncodableMap{}), "\"key\" must be a string"},
      {"a null key", "ping", EncodableValue(EncodableMap{{"key", EncodableValue()}}),
       "\"key\" must be a string"},
      {"an integer key", "request",
       EncodableValue(EncodableMap{{"key", 7}, {"method", "GET"}, {"url", url}}),
       "\"key\" must be a string"},
      {"no method", "request", EncodableValue(EncodableMap{{"key", "k"}, {"url", url}}),
       "\"method\" must be a string"},
      {"no method and no url", "request", EncodableValue(EncodableMap{{"key", "k"}}),
       "\"method\" must be a string"},
      {"an integer url", "request",
       EncodableValue(EncodableMap{{"key", "k"}, {"method", "GET"}, {"url", 5}}),
       "\"url\" must be a string"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // One harness serves all the cases, so a refused call must leave the plugin able to answer the
    // next.
    host::ReplyOutcome reply = harness.call(each.method, each.arguments);
    EXPECT_EQ(reply.kind, host::ReplyOutcome::Kind::error);
    EXPECT_EQ(reply.errorCode, "invalid_arguments");
    EXPECT_EQ(reply.errorMessage.value_or(""), each.message);
  }
  // A well-formed request after them is the only one that reaches the server.
  harness.request("valid", url);
  ASSERT_TRUE(harness.waitForFinal("valid"));
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(CallArgumentConversions, NumbersConvertOnlyWithoutLoss) {
  // The values sit on both sides of each limit: 8080.0 is a whole number and 8080.5 is not, 2^40
  // needs more than 32 bits, and 1e19 exceeds the largest int64_t, about 9.22e18.
  const EncodableValue value(EncodableMap{{"port.0", 8080.0},
                                          {"port.5", 8080.5},
                                          {"port text", "8080"},
                                          {"int32", 30},
                                          {"int64", int64_t{1} << 40},
                                          {"huge", 1e19},
                                          {"flag", true}});
  std::optional<plugin::CallArguments> arguments = plugin::CallArguments::from(value);
  ASSERT_TRUE(arguments);
  EXPECT_EQ(arguments->integer("port.0"), 8080);
  EXPECT_EQ(arguments->integer("port.5"), std::nullopt);
  EXPECT_EQ(arguments->integer("port text"), std::nullopt);
  EXPECT_EQ(arguments->integer("int64"), int64_t{1} << 40);
  EXPECT_EQ(arguments->integer("huge"), std::nullopt);
  // A bool is not taken for 0 or 1, just as numeric text is not parsed.
  EXPECT_EQ(arguments->integer("flag"), std::nullopt);
  // Widening goes the other way without loss: a 32-bit 30 is read as 30.0.
  EXPECT_EQ(arguments->floatingPoint("int32"), 30.0);
  EXPECT_EQ(arguments->floatingPoint("port.5"), 8080.5);
  EXPECT_EQ(arguments->floatingPoint("port text"), std::nullopt);
  // An absent key gives the same empty result as a value of the wrong type.
  EXPECT_EQ(arguments->floatingPoint("missing"), std::nullopt);
}

TEST(CallArgumentConversions, TypedDataGivesItsRawBytesAndOtherValuesNoBody) {
  const EncodableValue value(EncodableMap{{"int32s", std::vector<int32_t>{1, -2}},
                                          {"bytes", std::vector<uint8_t>{}},
                                          {"list", host::EncodableList{1, 2}},
                                          {"text", "ab"},
                                          {"headers", EncodableMap{{"a", 1}}},
                                          {"mixed headers", EncodableMap{{"a", 1}, {2, "b"}}}});
  std::optional<plugin::CallArguments> arguments = plugin::CallArguments::from(value);
  ASSERT_TRUE(arguments);
  // The elements' memory as it lies on a little-endian machine: 1 is 01 00 00 00, and -2 in two's
  // complement is FE FF FF FF.
  EXPECT_EQ(arguments->typedDataBytes("int32s"),
            (std::vector<uint8_t>{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
  // Empty typed data is a body of zero bytes, which differs from having no body at all.
  EXPECT_EQ(arguments->typedDataBytes("bytes"), std::vector<uint8_t>{});
  // A general list is not typed data, even when it holds nothing but integers.
  EXPECT_EQ(arguments->typedDataBytes("list"), std::nullopt);
  EXPECT_EQ(arguments->typedDataBytes("text"), std::nullopt);
  // Only the keys are checked here: the integer value under "a" passes, while the integer key 2
  // below makes the whole map unusable.
  EXPECT_TRUE(arguments->stringKeyedMap("headers"));
  EXPECT_EQ(arguments->stringKeyedMap("mixed headers"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::plugin_test
