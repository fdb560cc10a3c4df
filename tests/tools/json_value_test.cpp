/*
 * Checks the conversion between the codec's values and JSON text, in both directions, and the
 * Base64 coding that byte arrays use inside it. Values that plain JSON cannot tell apart or
 * express travel as one-key objects such as "$uint8" or "$map", so that reading restores the same
 * type. Writing has two paths that must agree byte for byte: toJson builds a document to dump,
 * while write and the event line functions produce text directly.
 */
#include "serve/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "fixtures/case_name.h"

namespace ostrel {
namespace {

using host::EncodableList;
using host::EncodableMap;
using host::EncodableValue;
using nlohmann::json;

// Text that is not JSON makes parse throw. Where fromJson refuses a value it returns the reason as
// a string; the failure is recorded first, and std::get then throws, which ends the test.
EncodableValue fromText(const std::string& text) {
  auto value = JsonValue::fromJson(json::parse(text));
  if (auto* error = std::get_if<std::string>(&value))
    ADD_FAILURE() << text << ": " << *error;
  return std::get<EncodableValue>(value);
}

std::string toText(const EncodableValue& value) {
  return JsonValue::toJson(value).dump();
}

// The text must be in the exact form the writer produces, without spaces, since it is compared in
// both directions.
struct MappingCase {
  std::string text;
  EncodableValue value;
};

// GoogleTest finds this by argument-dependent lookup and shows the JSON text when a case fails,
// instead of a dump of the struct.
void PrintTo(const MappingCase& c, std::ostream* out) {
  *out << c.text;
}

class JsonValueMapping : public testing::TestWithParam<MappingCase> {};

// Each JSON text reads as this value, and the value writes back as exactly that text.
TEST_P(JsonValueMapping, ReadsAndWritesTheSameText) {
  EXPECT_EQ(fromText(GetParam().text), GetParam().value);
  EXPECT_EQ(toText(GetParam().value), GetParam().text);
  std::string written;
  // The direct writer is held to the same text as the dumped document above.
  JsonValue::write(GetParam().value, written);
  EXPECT_EQ(written, GetParam().text);
}

// Many cases sit where the type changes: -2147483648 is still an int32_t, 2147483648 is one too
// large and becomes int64_t, and 1000.0 stays a double because of its fraction. "AP8Q" holds the
// sextets 0, 15, 60, 16, which regroup into the bytes 0, 255, 16.
INSTANTIATE_TEST_SUITE_P(
    Forms, JsonValueMapping,
    testing::Values(
        MappingCase{"null", EncodableValue()}, MappingCase{"true", EncodableValue(true)},
        MappingCase{"7", EncodableValue(int32_t{7})},
        MappingCase{"-2147483648", EncodableValue(std::numeric_limits<int32_t>::min())},
        MappingCase{"2147483648", EncodableValue(int64_t{2147483648})},
        MappingCase{"-9223372036854775808", EncodableValue(std::numeric_limits<int64_t>::min())},
        MappingCase{"1000.0", EncodableValue(1000.0)}, MappingCase{"0.5", EncodableValue(0.5)},
        MappingCase{"1e+300", EncodableValue(1e300)}, MappingCase{"\"下\"", EncodableValue("下")},
        MappingCase{"[1,\"a\",[]]",
                    EncodableValue(EncodableList{int32_t{1}, "a", EncodableList{}})},
        MappingCase{"{\"key\":\"k\",\"total\":-1}",
                    EncodableValue(EncodableMap{{"key", "k"}, {"total", int32_t{-1}}})},
        MappingCase{"{\"$uint8\":\"AP8Q\"}", EncodableValue(std::vector<uint8_t>{0, 255, 16})},
        MappingCase{"{\"$uint8\":\"\"}", EncodableValue(std::vector<uint8_t>{})},
        MappingCase{"{\"$int32\":[-1,2147483647]}",
                    EncodableValue(std::vector<int32_t>{-1, 2147483647})},
        MappingCase{"{\"$int64\":[1,-9223372036854775808]}",
                    EncodableValue(std::vector<int64_t>{1, std::numeric_limits<int64_t>::min()})},
        MappingCase{
            "{\"$float32\":[0.5,{\"$float\":\"-inf\"}]}",
            EncodableValue(std::vector<float>{0.5f, -std::numeric_limits<float>::infinity()})},
        MappingCase{"{\"$float64\":[1.0,2.5]}", EncodableValue(std::vector<double>{1.0, 2.5})},
        MappingCase{"{\"$float\":\"inf\"}",
                    EncodableValue(std::numeric_limits<double>::infinity())},
        MappingCase{"{\"$map\":[[1,\"one\"],[\"two\",2]]}",
                    EncodableValue(EncodableMap{{int32_t{1}, "one"}, {"two", int32_t{2}}})},
        // A string-keyed map that looks like a tagged form is written as "$map" to stay itself.
        MappingCase{"{\"$map\":[[\"$uint8\",\"x\"]]}",
                    EncodableValue(EncodableMap{{"$uint8", "x"}})}),
    fixtures::NamedByText());

// The line break inside the error must come out as an escape, because a raw one would split the
// event over two lines. The arguments appear in key order, so "error" precedes "key" although it
// was given second.
TEST(JsonValue, EventLineNamesTheMethodFirstAndEscapesWhatNeedsIt) {
  const host::MethodCall event("onError",
                               EncodableMap{{"key", "k\"1"}, {"error", "Optional(\u4e0b\n)"}});
  EXPECT_EQ(JsonValue::eventLine(event),
            "{\"method\":\"onError\",\"arguments\":{\"error\":\"Optional(\u4e0b\\n)\","
            "\"key\":\"k\\\"1\"}}\n");
  // A channel passed by pointer is written between method and arguments; null arguments are still
  // written out as null.
  const std::string channel = "other";
  EXPECT_EQ(JsonValue::eventLine(host::MethodCall("m", EncodableValue()), &channel),
            "{\"method\":\"m\",\"channel\":\"other\",\"arguments\":null}\n");
}

// The writer produces what dumping the document of toJson produces, byte for byte, for each
// event the plugin sends and for every form a value can take.
TEST(JsonValue, WriterMatchesTheDocumentForEveryEventKindAndForm) {
  // 307202 bytes leave a remainder of 2 when divided by 3, so the Base64 text ends in padding. The
  // i >> 9 term shifts the pattern every 512 bytes, which makes a repeated or misplaced block show
  // up.
  std::vector<uint8_t> chunk(300 * 1024 + 2);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const double inf = std::numeric_limits<double>::infinity();
  // The length 7 given for "X-Ctl" takes in the literal's terminating zero, so a NUL character is
  // tested along with the other control characters. The last entry gathers number extremes, empty
  // and tagged arrays, and maps that need "$map" because of their keys.
  const std::vector<host::MethodCall> events = {
      {"onResponse",
       EncodableMap{{"key", "k"},
                    {"statusCode", int32_t{206}},
                    {"total", int64_t{1} << 40},
                    {"header", EncodableMap{{"Content-Type", "text/plain; charset=\"utf-8\""},
                                            {"X-Ctl", std::string("a\x01\x1f\x7f\tb", 7)},
                                            {"X-Text", "\u4e0b\u8f7d \U0001F600 \\ /"}}}}},
      {"onData", EncodableMap{{"key", "k"}, {"data", chunk}, {"total", int32_t{-1}}}},
      {"onData", EncodableMap{{"key", "k"}, {"data", std::vector<uint8_t>{1}}, {"total", 1}}},
      {"onDownload", EncodableMap{{"key", "k"}, {"loaded", 262144.0}, {"total", 1.5e9}}},
      {"onDownload", EncodableMap{{"key", "k"}, {"loaded", 0.1}, {"total", -1.0}}},
      {"onComplete", EncodableMap{{"key", "\u00e9\r\n"}}},
      {"onError", EncodableMap{{"key", "k"}, {"error", "Optional(Error Domain=\"x\" Code=-999)"}}},
      {"every form",
       EncodableList{
           EncodableValue(),
           true,
           false,
           int32_t{0},
           std::numeric_limits<int32_t>::min(),
           std::numeric_limits<int64_t>::max(),
           0.0,
           -0.0,
           1e-7,
           123456789012345678.0,
           1e21,
           5e-324,
           1.7976931348623157e308,
           2.0 / 3.0,
           inf,
           -inf,
           std::numeric_limits<double>::quiet_NaN(),
           "",
           std::vector<uint8_t>{},
           std::vector<int32_t>{},
           std::vector<int32_t>{-5, 7},
           std::vector<int64_t>{int64_t{1} << 50},
           std::vector<float>{0.1f, -std::numeric_limits<float>::infinity(), 3.0f},
           std::vector<double>{1e300, -0.5},
           EncodableMap{},
           EncodableMap{{"$float", 1.0}},
           EncodableMap{{EncodableList{int32_t{1}}, EncodableMap{{"a", EncodableValue()}}},
                        {2.5, "x"}},
           EncodableList{EncodableList{}, EncodableMap{{"b", EncodableList{"c"}}}}}},
  };
  for (const auto& event : events) {
    const json document = {{"method", event.method()},
                           {"arguments", JsonValue::toJson(event.arguments())}};
    // The reference line is joined by hand because dumping the whole document would sort its keys
    // and put "arguments" before "method".
    const std::string reference = "{\"method\":" + json(event.method()).dump() +
                                  ",\"arguments\":" + JsonValue::toJson(event.arguments()).dump() +
                                  "}\n";
    // The five characters already in the string must survive, since appendEventLine adds to its
    // output and does not replace it.
    std::string written = "kept|";
    JsonValue::appendEventLine(event, nullptr, written);
    ASSERT_TRUE(written.starts_with("kept|"));
    written.erase(0, 5);
    EXPECT_EQ(written, reference) << event.method();
    EXPECT_EQ(json::parse(written), document) << event.method();
  }
}

// Kept apart from the mapping cases because NaN does not equal itself, so comparing values there
// would fail.
TEST(JsonValue, NotANumberTravelsAsTaggedFloat) {
  const auto value = fromText("{\"$float\":\"nan\"}");
  ASSERT_TRUE(std::holds_alternative<double>(value));
  EXPECT_TRUE(std::isnan(std::get<double>(value)));
  EXPECT_EQ(toText(value), "{\"$float\":\"nan\"}");
}

// Written as 3000, the double would read back as an integer; the ".0" is what keeps its type.
TEST(JsonValue, FloatIsAlwaysWrittenWithFractionOrExponentIntegerNever) {
  EXPECT_EQ(toText(EncodableMap{
                {"loaded", 3000.0}, {"statusCode", int32_t{200}}, {"big", int64_t{5000000000}}}),
            "{\"big\":5000000000,\"loaded\":3000.0,\"statusCode\":200}");
}

TEST(JsonValue, RejectsWhatTheCodecCannotCarry) {
  // Each text is valid JSON, so the refusal comes from fromJson and not from the parser. The first
  // number is 2^64 - 1, beyond int64_t, and 2147483648 is one beyond int32_t. The last text hides
  // its bad value inside a list and a map, so the error has to travel up through both.
  for (const char* text :
       {"18446744073709551615", "{\"$uint8\":\"A\"}", "{\"$uint8\":\"!!!!\"}", "{\"$uint8\":7}",
        "{\"$int32\":[2147483648]}", "{\"$int32\":[1.5]}", "{\"$map\":[[1]]}",
        "{\"$float\":\"big\"}", "[{\"a\":{\"$int64\":\"x\"}}]"}) {
    auto value = JsonValue::fromJson(json::parse(text));
    EXPECT_TRUE(std::holds_alternative<std::string>(value)) << text;
  }
}

TEST(Base64, MatchesTheStandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"The quick brown fox jumps over the lazy dog",
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=="}};
  for (const auto& [plain, encoded] : vectors) {
    const std::vector<uint8_t> bytes(plain, plain + std::strlen(plain));
    EXPECT_EQ(encodeBase64(bytes), encoded);
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(decodeBase64(encoded, decoded)) << encoded;
    EXPECT_EQ(decoded, bytes);
  }
  // Every length and every byte value: what the encoder writes decodes to the bytes again.
  std::vector<uint8_t> bytes;
  // The array grows by one byte per round, so all three remainders modulo 3 recur, starting with
  // empty input.
  for (std::size_t length = 0; length < 600; ++length) {
    const std::string encoded = encodeBase64(bytes);
    // Each group of up to three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(encoded.size(), (length + 2) / 3 * 4);
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(decodeBase64(encoded, decoded)) << length;
    ASSERT_EQ(decoded, bytes) << length;
    // 97 is odd, so any 256 consecutive rounds append every byte value once.
    bytes.push_back(static_cast<uint8_t>(length * 97 + 13));
  }
  std::vector<uint8_t> ignored;
  // In order: a length that is not a multiple of four, leftover bits that are not zero ("Zg==" is
  // the valid form), too much padding, a trailing line break, and padding before the end.
  for (const char* bad : {"Zg=", "Zh==", "Z===", "Zm9v\n", "Zm=v"}) {
    EXPECT_FALSE(decodeBase64(bad, ignored)) << bad;
  }
}

}  // namespace
}  // namespace ostrel
