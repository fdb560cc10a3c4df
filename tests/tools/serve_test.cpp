/*
 * Runs the serve host as a child process, feeds calls to its standard input and checks its
 * standard output, standard error and exit status against what a local fixture server sent. Calls
 * and events travel as JSON lines or, with --binary, as frames; --state-dir adds downloads that
 * survive a killed host. A test writes its calls, usually closes the input so that the host exits
 * once its requests have ended, waits, and then examines the output. Lines taken with readLine are
 * gone from output(), which holds just the rest.
 */
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include <ostrel/host/standard_codec.h>
#include <ostrel/net/resumption/resume_data.h>
#include <ostrel/testserver/fixture_server.h>
#include <ostrel/testserver/temp_directory.h>
#include "child_process.h"
#include "fixtures/reading.h"
#include "onward_pipe.h"
#include "serve/frame_codec.h"
#include "serve/json_value.h"

namespace {

using nlohmann::json;
using ostrel::fixtures::FixtureServer;
using ostrel::host::EncodableMap;
using ostrel::host::EncodableValue;
using ostrel::tools_test::ChildProcess;

// Each wait for a line or an exit gets this span afresh, so a whole test may last longer.
constexpr std::chrono::milliseconds kDeadline{20000};

// Reads JSON lines until `done` says so; fails the test at the deadline.
std::vector<json> readLinesUntil(ChildProcess& child,
                                 const std::function<bool(const json&)>& done) {
  std::vector<json> lines;
  for (;;) {
    auto line = child.readLine(kDeadline);
    if (!line) {
      // The function returns a value, so it can't use a fatal assertion: it records the failure
      // and hands back the lines read so far, and the caller's own checks still run.
      ADD_FAILURE() << "no further line; stderr: " << child.errors();
      return lines;
    }
    lines.push_back(json::parse(*line));
    if (done(lines.back()))
      return lines;
  }
}

// The id may be any JSON value, since the host has to echo it as sent. A savePath turns the
// request into a download, which reports onDownload instead of onData. The closing newline lets
// several calls be joined into one write.
std::string requestLine(const json& id, const std::string& key, const std::string& url,
                        const std::optional<std::string>& savePath = std::nullopt) {
  json arguments = {{"key", key}, {"url", url}, {"method", "GET"}};
  if (savePath)
    arguments["savePath"] = *savePath;
  return json{{"id", id}, {"method", "request"}, {"arguments", arguments}}.dump() + "\n";
}

std::vector<json> eventsNamed(const std::vector<json>& lines, const std::string& method) {
  std::vector<json> events;
  for (const auto& line : lines) {
    // Replies carry no "method", so the empty default passes over them without throwing.
    if (line.value("method", "") == method)
      events.push_back(line["arguments"]);
  }
  return events;
}

// The host reads one request and the end of its input, then waits for the request to end.
TEST(ServeJson, DataRequestStreamsItsEventsAndTheHostWaitsForItsEnd) {
  FixtureServer server;
  ChildProcess child({"serve"});
  ASSERT_TRUE(child.write(requestLine(1, "a", server.url("/body/100000?piece=10000"))));
  child.closeInput();
  // This takes every line up to onComplete, so the empty output() at the end of the test shows
  // that nothing followed the final event.
  auto lines =
      readLinesUntil(child, [](const json& l) { return l.value("method", "") == "onComplete"; });

  EXPECT_EQ(lines.front(), (json{{"id", 1}, {"result", json::object()}}));
  const auto responses = eventsNamed(lines, "onResponse");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["statusCode"], 200);
  EXPECT_EQ(responses[0]["total"], 100000);
  std::string body;
  for (const auto& data : eventsNamed(lines, "onData")) {
    EXPECT_EQ(data["key"], "a");
    EXPECT_TRUE(data["total"].is_number_integer());
    std::vector<uint8_t> bytes;
    // JSON has no byte type, so a body piece travels as base64 in an object with the single key
    // "$uint8". Pieces are decoded one by one and joined in order of arrival, which also checks
    // that order.
    ASSERT_TRUE(ostrel::decodeBase64(data["data"]["$uint8"].get<std::string>(), bytes));
    body.append(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(body, FixtureServer::expectedBody(100000));
  EXPECT_EQ(child.wait(kDeadline), 0);
  EXPECT_EQ(child.output(), "");
}

// Many requests at once, some sharing a key, some downloads: the host exits only after the last.
TEST(ServeJson, WaitsForEveryRequestAtTheEndOfInput) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  ChildProcess child({"serve"});
  constexpr int kRequests = 24;
  std::string lines;
  // Keys k0 to k7 are used twice, by i and i + 16, and every third request is a download. Requests
  // 1 and 17 are both data requests under k1, so the later one may cancel the earlier; 0 and 16
  // share k0 but differ in kind. Only the pairs starting at 1, 4 and 7 are of one kind.
  for (int i = 0; i < kRequests; ++i) {
    const std::string key = "k" + std::to_string(i % 16);
    lines += i % 3 == 0 ? requestLine(i, key, server.url("/bytes/20000"),
                                      directory.file("f" + std::to_string(i)))
                        : requestLine(i, key, server.url("/slow/2000?interval_ms=1&piece=200"));
  }
  ASSERT_TRUE(child.write(lines));
  child.closeInput();
  ASSERT_EQ(child.wait(kDeadline), 0) << child.errors();

  std::vector<json> out;
  std::istringstream text(child.output());
  for (std::string line; std::getline(text, line);)
    out.push_back(json::parse(line));
  // A second request under a key cancels a running one of its kind, so a final event may be an
  // error; but every request has exactly one.
  EXPECT_EQ(eventsNamed(out, "onComplete").size() + eventsNamed(out, "onError").size(),
            static_cast<std::size_t>(kRequests));
}

TEST(ServeJson, DownloadReportsProgressAsFloatsAndItsDiagnosticsGoToStandardError) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  const std::string path = directory.file("got.bin");
  ChildProcess child({"serve"});
  ASSERT_TRUE(child.write(requestLine("d", "d", server.url("/bytes/300000"), path)));
  child.closeInput();
  EXPECT_EQ(child.wait(kDeadline), 0);

  std::vector<std::string> raw;
  std::istringstream out(child.output());
  for (std::string line; std::getline(out, line);)
    raw.push_back(line);
  std::vector<json> lines;
  // Parsing throws on anything that isn't JSON, so a diagnostic that strayed into standard output
  // would fail the test here.
  for (const auto& line : raw)
    lines.push_back(json::parse(line));
  const auto progress = eventsNamed(lines, "onDownload");
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(progress.back()["loaded"].is_number_float());
  EXPECT_EQ(progress.back()["loaded"], 300000.0);
  // The JSON library compares 300000 and 300000.0 as equal, so the value check alone would accept
  // an integer. The type check and this search in the raw text pin down the decimal point.
  EXPECT_NE(child.output().find("\"total\":300000.0"), std::string::npos);
  EXPECT_EQ(eventsNamed(lines, "onComplete").size(), 1u);
  EXPECT_EQ(ostrel::fixtures::fileContents(path), FixtureServer::expectedBody(300000));
  EXPECT_NE(child.errors().find("new location:" + path), std::string::npos) << child.errors();
}

TEST(ServeJson, CancelStopsARunningRequest) {
  FixtureServer server;
  ChildProcess child({"serve"});
  ASSERT_TRUE(child.write(requestLine(1, "c", server.url("/stall/100000?after=1000"))));
  // The first onData proves that the request is running, so the cancel can't overtake its start.
  // The stalled body keeps it from completing by itself.
  readLinesUntil(child, [](const json& l) { return l.value("method", "") == "onData"; });
  ASSERT_TRUE(child.write(R"({"id":2,"method":"cancel","arguments":{"key":"c"}})"
                          "\n"));
  child.closeInput();
  EXPECT_EQ(child.wait(kDeadline), 0);

  std::vector<json> rest;
  std::istringstream out(child.output());
  for (std::string line; std::getline(out, line);)
    rest.push_back(json::parse(line));
  // The cancel call succeeds: "cancelled" comes inside "result", not as a protocol error. The
  // request still ends separately, with an onError of its own. The search leaves the order of the
  // two lines open.
  EXPECT_NE(
      std::find(rest.begin(), rest.end(), json{{"id", 2}, {"result", {{"error", "cancelled"}}}}),
      rest.end());
  const auto errors = eventsNamed(rest, "onError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0]["error"].get<std::string>().find("Code=-999"), std::string::npos);
}

TEST(ServeJson, CtrlCCancelsWhatRunsAndExits130) {
  FixtureServer server;
  ChildProcess child({"serve"});
  ASSERT_TRUE(child.write(requestLine(1, "s", server.url("/stall/100000?after=1000"))));
  readLinesUntil(child, [](const json& l) { return l.value("method", "") == "onData"; });
  // The input stays open here, so it is the signal that ends the host and not the end of input.
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  // 128 plus the number of SIGINT, 2, as shells report it. The running request still gets its
  // final onError before the exit.
  EXPECT_EQ(child.wait(kDeadline), 130);
  std::vector<json> rest;
  std::istringstream out(child.output());
  for (std::string line; std::getline(out, line);)
    rest.push_back(json::parse(line));
  const auto errors = eventsNamed(rest, "onError");
  ASSERT_EQ(errors.size(), 1u) << child.output();
  EXPECT_NE(errors[0]["error"].get<std::string>().find("Code=-999"), std::string::npos);
}

// One serve process keeps the cookies its requests were given until it exits.
TEST(ServeJson, KeepsCookiesForItsLifetime) {
  FixtureServer server;
  ChildProcess child({"serve"});
  const auto ended = [](const std::string& key) {
    // The key is captured by copy because the inner lambda outlives the call that creates it.
    return [key](const json& l) {
      return l.value("method", "") == "onComplete" && l["arguments"]["key"] == key;
    };
  };
  ASSERT_TRUE(child.write(requestLine(1, "login", server.url("/login?user=erin"))));
  // The login has to be complete before the second request is sent; side by side, the second could
  // leave without the cookie.
  readLinesUntil(child, ended("login"));
  ASSERT_TRUE(child.write(requestLine(2, "private", server.url("/private"))));
  child.closeInput();
  const auto lines = readLinesUntil(child, ended("private"));
  const auto data = eventsNamed(lines, "onData");
  ASSERT_EQ(data.size(), 1u);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ostrel::decodeBase64(data[0]["data"]["$uint8"].get<std::string>(), bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello erin");
  EXPECT_EQ(child.wait(kDeadline), 0);
}

TEST(ServeJson, MalformedLinesGetProtocolErrorsAndTheHostReadsOn) {
  ChildProcess child({"serve"});
  ASSERT_TRUE(
      child.write("not json\n"
                  "[1,2]\n"
                  "{\"id\":5}\n"
                  "{\"id\":\"x\",\"method\":7}\n"
                  "{\"id\":6,\"method\":\"request\",\"arguments\":{\"$uint8\":\"***\"}}\n"
                  "{\"id\":7,\"method\":\"request\",\"channel\":\"other\"}\n"
                  "{\"id\":8,\"method\":\"Cancel\",\"arguments\":{\"key\":\"k\"}}\n"
                  "{\"method\":\"cancel\",\"arguments\":{\"key\":\"k\"}}\n"));
  child.closeInput();
  ASSERT_EQ(child.wait(kDeadline), 0);

  std::map<std::string, json> byId;
  std::istringstream out(child.output());
  for (std::string line; std::getline(out, line);) {
    auto parsed = json::parse(line);
    // The key is the id's JSON text, so the string id keeps its quotes while 5 stays bare. Reading
    // a missing id inserts null, so lines without an id land under "null" as well, and a later
    // line replaces an earlier one.
    byId[parsed["id"].dump()] = parsed;
  }
  ASSERT_EQ(byId.size(), 6u) << child.output();  // the two id-less errors share null
  // The last input line is a valid call without an id. An answer to it, arriving last, would
  // replace the error stored here and fail this check.
  EXPECT_TRUE(byId["null"].contains("protocolError"));
  for (const char* id : {"5", "\"x\"", "6"}) {
    EXPECT_TRUE(byId[id]["protocolError"].is_string()) << id;
  }
  EXPECT_EQ(byId["7"], (json{{"id", 7}, {"notImplemented", true}}));
  // "Cancel" with a capital is not the cancel call: it gets an empty result, where "cancel" gets
  // "cancelled". Only the foreign channel of id 7 is answered with notImplemented.
  EXPECT_EQ(byId["8"], (json{{"id", 8}, {"result", json::object()}}));
}

// Nesting that once overflowed the stack, in the arguments and in the id, and an id beyond 64
// bits: each line is answered, ids exactly as sent, and the host reads on.
TEST(ServeJson, DeepLinesAndLargeIdsAreAnsweredWithTheirIdAsSent) {
  // 15500 lists inside one another, 31000 characters of valid JSON, so it is the depth that is put
  // to the test and not the syntax.
  const std::string deep = std::string(15500, '[') + std::string(15500, ']');
  ChildProcess child({"serve"});
  ASSERT_TRUE(child.write(
      R"({"id":1,"method":"cancel","arguments":)" + deep + "}\n" + R"({"id":)" + deep +
      R"(,"method":"cancel","arguments":{"key":"k"}})" + "\n" +
      R"({"id":18446744073709551617,"method":"cancel","arguments":{"key":"k"}})" + "\n"));
  child.closeInput();
  ASSERT_EQ(child.wait(kDeadline), 0) << child.errors();

  // The lines are kept as text because parsing would spoil the comparison: the third id is 2^64 +
  // 1, which fits no 64-bit integer and would lose digits as a double.
  std::vector<std::string> lines;
  std::istringstream out(child.output());
  for (std::string line; std::getline(out, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << child.output().substr(0, 300);
  EXPECT_EQ(json::parse(lines[0])["id"], 1);
  EXPECT_THAT(json::parse(lines[0])["protocolError"].get<std::string>(),
              ::testing::HasSubstr("deeper"));
  // Depth is refused in the arguments, which have to be turned into values, but not in the id,
  // which comes back character for character.
  EXPECT_EQ(lines[1], R"({"id":)" + deep + R"(,"result":{"error":"cancelled"}})");
  EXPECT_EQ(lines[2], R"({"id":18446744073709551617,"result":{"error":"cancelled"}})");
}

// Returns the encoded frame as a string so that frames can be joined with + and written in one go.
// The bytes may include zeros, hence the copy by iterators.
std::string frame(ostrel::Frame::Type type, uint32_t id, const std::string& channel,
                  const ostrel::host::ByteBuffer& payload) {
  const auto bytes = ostrel::encodeFrame(ostrel::Frame{type, id, channel, payload});
  return {bytes.begin(), bytes.end()};
}

ostrel::host::ByteBuffer call(const std::string& method, const EncodableMap& arguments) {
  return ostrel::host::StandardMethodCodec::encodeMethodCall(
      ostrel::host::MethodCall(method, arguments));
}

// Calls go in and replies and events come out as the engine's own bytes, unchanged.
TEST(ServeBinary, FramesCarryTheEngineBytesBothWays) {
  FixtureServer server;
  ChildProcess child({"serve", "--binary"});
  const auto message = ostrel::Frame::Type::message;
  // Four calls go in but three replies are expected: a message with id 0 asks for no reply. Events
  // from the host carry id 0 for the same reason.
  ASSERT_TRUE(child.write(
      frame(
          message, 1, "ostrel_plugin",
          call("request", {{"key", "b"}, {"url", server.url("/body/70000")}, {"method", "GET"}})) +
      frame(message, 2, "ostrel_plugin", call("cancel", {{"key", "none"}})) +
      frame(message, 0, "ostrel_plugin", call("cancel", {{"key", "none"}})) +
      frame(message, 3, "other", call("x", {}))));
  child.closeInput();
  ASSERT_EQ(child.wait(kDeadline), 0) << child.errors();

  ostrel::FrameDecoder decoder;
  decoder.append(
      std::span(reinterpret_cast<const uint8_t*>(child.output().data()), child.output().size()));
  std::map<uint32_t, ostrel::host::ByteBuffer> replies;
  std::vector<std::string> events;
  std::string body;
  // The decoder hands out whole frames one at a time; the loop ends at the first result that isn't
  // a frame, whether the bytes ran out or couldn't be decoded. The later empty() check makes sure
  // that nothing was left over.
  for (auto next = decoder.next(); std::holds_alternative<ostrel::Frame>(next);
       next = decoder.next()) {
    auto& got = std::get<ostrel::Frame>(next);
    if (got.type == ostrel::Frame::Type::reply) {
      EXPECT_TRUE(replies.emplace(got.id, got.payload).second) << "two replies to " << got.id;
      continue;
    }
    EXPECT_EQ(got.id, 0u);
    EXPECT_EQ(got.channel, "ostrel_plugin");
    auto decoded = ostrel::host::StandardMethodCodec::decodeMethodCall(got.payload);
    ASSERT_TRUE(std::holds_alternative<ostrel::host::MethodCall>(decoded));
    const auto& event = std::get<ostrel::host::MethodCall>(decoded);
    // Decoding and encoding again must give back the same bytes, so the host may not use a
    // different, merely equivalent encoding.
    EXPECT_EQ(ostrel::host::StandardMethodCodec::encodeMethodCall(event), got.payload);
    events.push_back(event.method());
    if (event.method() == "onData") {
      const auto& data = std::get<std::vector<uint8_t>>(
          std::get<EncodableMap>(event.arguments()).at(EncodableValue("data")));
      body.append(data.begin(), data.end());
    }
  }
  EXPECT_TRUE(decoder.empty());
  EXPECT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1], ostrel::host::StandardMethodCodec::encodeSuccessEnvelope(EncodableMap{}));
  EXPECT_EQ(replies[2], ostrel::host::StandardMethodCodec::encodeSuccessEnvelope(
                            EncodableMap{{"error", "cancelled"}}));
  // An empty payload is the binary counterpart of notImplemented, here for the channel "other".
  EXPECT_EQ(replies[3], ostrel::host::ByteBuffer{});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "onResponse");
  EXPECT_EQ(events.back(), "onComplete");
  EXPECT_EQ(body, FixtureServer::expectedBody(70000));
}

// The replies in the host's output, by id.
std::map<uint32_t, ostrel::host::ByteBuffer> repliesIn(const std::string& output) {
  ostrel::FrameDecoder decoder;
  decoder.append(std::span(reinterpret_cast<const uint8_t*>(output.data()), output.size()));
  std::map<uint32_t, ostrel::host::ByteBuffer> replies;
  for (auto next = decoder.next(); std::holds_alternative<ostrel::Frame>(next);
       next = decoder.next()) {
    // The frame lives in `next`, which the loop step replaces, so its payload can be moved out. If
    // an id occurred twice, emplace would keep the first reply.
    auto& got = std::get<ostrel::Frame>(next);
    if (got.type == ostrel::Frame::Type::reply)
      replies.emplace(got.id, std::move(got.payload));
  }
  return replies;
}

// Arguments nested far deeper than the codec takes, as one frame would carry them: the call is
// answered with an error, and the host goes on with the next frame.
TEST(ServeBinary, ADeeplyNestedCallGetsAnErrorReplyAndTheHostReadsOn) {
  constexpr int kDepth = 200000;
  ostrel::host::ByteBuffer deep =
      ostrel::host::StandardMethodCodec::encodeMethodCall("cancel", EncodableValue());
  deep.pop_back();  // the null arguments, replaced by the nested lists
  // Each level adds two bytes, the list tag and a length of 1, so the arguments come to 400000
  // bytes plus the null that closes the innermost list. The encoding stays well formed; only its
  // depth is out of bounds.
  for (int i = 0; i < kDepth; ++i) {
    deep.push_back(12);  // a list of one element
    deep.push_back(1);
  }
  deep.push_back(0);
  const auto message = ostrel::Frame::Type::message;
  ChildProcess child({"serve", "--binary"});
  ASSERT_TRUE(child.write(frame(message, 1, "ostrel_plugin", deep) +
                          frame(message, 2, "ostrel_plugin", call("cancel", {{"key", "k"}}))));
  child.closeInput();
  ASSERT_EQ(child.wait(kDeadline), 0) << child.errors();

  auto replies = repliesIn(child.output());
  ASSERT_EQ(replies.size(), 2u);
  // The refusal is an ordinary error envelope under the call's own id, so the caller gets an
  // answer and the frame boundary stays intact for the next call.
  auto refused = ostrel::host::StandardMethodCodec::decodeReply(replies[1]);
  ASSERT_TRUE(std::holds_alternative<ostrel::host::ReplyOutcome>(refused));
  EXPECT_EQ(std::get<ostrel::host::ReplyOutcome>(refused).kind,
            ostrel::host::ReplyOutcome::Kind::error);
  EXPECT_THAT(std::get<ostrel::host::ReplyOutcome>(refused).errorMessage.value_or(""),
              ::testing::HasSubstr("nested deeper"));
  EXPECT_EQ(replies[2], ostrel::host::StandardMethodCodec::encodeSuccessEnvelope(
                            EncodableMap{{"error", "cancelled"}}));
}

// Into a pipe the bodies travel by reference; a reader that splices them onward into a pipe of
// its own before reading still gets every byte of the body, in frames that decode.
TEST(ServeBinary, AReaderThatSplicesOnwardGetsEveryByte) {
  constexpr std::size_t kSize = 24 << 20;
  FixtureServer server;
  ChildProcess child({"serve", "--binary"});
  // Id 0 means that no reply frame comes back, which is why the loop below can decode each frame
  // as an event without looking at its type.
  ASSERT_TRUE(
      child.write(frame(ostrel::Frame::Type::message, 0, "ostrel_plugin",
                        call("request", {{"key", "s"},
                                         {"url", server.url("/bytes/" + std::to_string(kSize))},
                                         {"method", "GET"}}))));
  child.closeInput();

  ostrel::tools_test::OnwardPipe reader(child.outputFd());
  // One deadline covers the whole body here, not each read.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  ostrel::FrameDecoder decoder;
  std::string body;
  std::vector<std::string> events;
  for (std::vector<uint8_t> bytes; reader.read(bytes, deadline); bytes.clear()) {
    // A chunk may end anywhere, even inside a frame header. The decoder keeps the incomplete rest,
    // and the inner loop takes whatever frames have become whole before the next read.
    decoder.append(bytes);
    for (auto next = decoder.next(); std::holds_alternative<ostrel::Frame>(next);
         next = decoder.next()) {
      auto decoded = ostrel::host::StandardMethodCodec::decodeMethodCall(
          std::get<ostrel::Frame>(next).payload);
      ASSERT_TRUE(std::holds_alternative<ostrel::host::MethodCall>(decoded));
      const auto& event = std::get<ostrel::host::MethodCall>(decoded);
      events.push_back(event.method());
      if (event.method() == "onData") {
        const auto& data = std::get<std::vector<uint8_t>>(
            std::get<EncodableMap>(event.arguments()).at(EncodableValue("data")));
        body.append(data.begin(), data.end());
      }
    }
  }
  ASSERT_EQ(child.wait(kDeadline), 0) << child.errors();
  EXPECT_TRUE(decoder.empty());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "onComplete");
  // Compared inside EXPECT_TRUE so that a failure reports the size and the first differing offset
  // instead of printing two bodies of 24 MiB.
  EXPECT_TRUE(body == FixtureServer::expectedBody(kSize))
      << body.size() << " bytes; first difference at "
      << std::mismatch(body.begin(), body.end(), FixtureServer::expectedBody(kSize).begin()).first -
             body.begin();
}

TEST(ServeBinary, BrokenInputIsExitOne) {
  // The lengths are given because the inputs contain zero bytes, at which a plain literal would be
  // cut off. The first has a type the decoder doesn't know; the second ends before its frame is
  // complete.
  const std::pair<std::string, const char*> cases[] = {
      {std::string("\x09\0\0\0\0", 5), "unknown frame type 9"},
      {std::string("\x01\x01\0", 3), "inside a frame"},
  };
  for (const auto& [input, reason] : cases) {
    ChildProcess child({"serve", "--binary"});
    ASSERT_TRUE(child.write(input));
    child.closeInput();
    EXPECT_EQ(child.wait(kDeadline), 1);
    EXPECT_NE(child.errors().find(reason), std::string::npos) << child.errors();
  }
}

}  // namespace

namespace {

// The one "onError" the plugin sends in a binary session's output: its error text.
std::string binaryErrorEvent(const std::string& output) {
  ostrel::FrameDecoder decoder;
  decoder.append(std::span(reinterpret_cast<const uint8_t*>(output.data()), output.size()));
  std::string error;
  for (auto next = decoder.next(); std::holds_alternative<ostrel::Frame>(next);
       next = decoder.next()) {
    auto& got = std::get<ostrel::Frame>(next);
    if (got.type != ostrel::Frame::Type::message)
      continue;
    auto decoded = ostrel::host::StandardMethodCodec::decodeMethodCall(got.payload);
    // Messages that don't decode to a method call are passed over, and without an onError the
    // result is an empty string. That empty string also serves as the mark that none has been seen
    // yet.
    const auto* event = std::get_if<ostrel::host::MethodCall>(&decoded);
    if (event && event->method() == "onError") {
      EXPECT_EQ(error, "") << "a second onError";
      error = std::get<std::string>(
          std::get<EncodableMap>(event->arguments()).at(EncodableValue("error")));
    }
  }
  return error;
}

// A URL longer than a transfer takes is the plugin's to refuse in both modes: the call is
// accepted and the request ends with the plugin's "Url Error" event.
TEST(Serve, AnOverlongURLEndsWithThePluginsUrlErrorInBothModes) {
  // No fixture server is started, as the request is expected to end on the length of its URL
  // alone.
  const std::string url = "http://127.0.0.1/" + std::string(1'000'000, 'a');
  const std::string expected = "Url Error " + url;

  ChildProcess lines({"serve"});
  ASSERT_TRUE(lines.write(requestLine(1, "long", url)));
  lines.closeInput();
  ASSERT_EQ(lines.wait(kDeadline), 0) << lines.errors();
  std::vector<json> out;
  std::istringstream text(lines.output());
  for (std::string line; std::getline(text, line);)
    out.push_back(json::parse(line));
  ASSERT_EQ(out.size(), 2u) << lines.output().substr(0, 300);
  // The plugin sends the event before it answers the call.
  EXPECT_EQ(out[1], (json{{"id", 1}, {"result", json::object()}}));
  EXPECT_EQ(out[0]["method"], "onError");
  EXPECT_EQ(out[0]["arguments"]["key"], "long");
  // EXPECT_TRUE keeps two texts of a million characters out of a failure message.
  EXPECT_TRUE(out[0]["arguments"]["error"] == expected);

  ChildProcess frames({"serve", "--binary"});
  ASSERT_TRUE(
      frames.write(frame(ostrel::Frame::Type::message, 1, "ostrel_plugin",
                         call("request", {{"key", "long"}, {"url", url}, {"method", "GET"}}))));
  frames.closeInput();
  ASSERT_EQ(frames.wait(kDeadline), 0) << frames.errors();
  // If the reply were missing, the subscript would insert an empty buffer, which differs from the
  // success envelope and so fails the comparison.
  EXPECT_EQ(repliesIn(frames.output())[1],
            ostrel::host::StandardMethodCodec::encodeSuccessEnvelope(EncodableMap{}));
  EXPECT_TRUE(binaryErrorEvent(frames.output()) == expected);
}

}  // namespace

namespace {

bool isFinal(const json& line, const std::string& key) {
  const std::string method = line.value("method", "");
  // The method is tested first because replies have no "arguments", and the subscript of a const
  // JSON object requires the key to exist.
  return (method == "onComplete" || method == "onError") && line["arguments"]["key"] == key;
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted to be comparable with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A download through `serve --state-dir` outlives hosts killed at random points: each new host
// first names it in an onRestored line, goes on from the bytes its record names, and the
// download ends with one final event across all the hosts, its file byte-exact; a finished
// download never runs again.
TEST(ServeStateDir, ADownloadOutlivesKilledHosts) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  const std::string state = directory.file("state");
  const std::string path = directory.write("f.bin", "the old file");
  constexpr size_t kSize = 64 << 20;
  const std::string url = server.url("/fault/67108864");
  // The pace stretches the transfer so that a kill lands in the middle of it; the last round sets
  // it to zero and lets the rest through at full speed.
  server.setFaultPace(std::chrono::milliseconds(40));
  // The fixed seed repeats the same series of progress counts on each run of a build, though the
  // exact moment of each kill still varies.
  std::mt19937 random(21);
  std::uniform_int_distribution<int> progressEvents(5, 40);
  constexpr int kKills = 10;
  int finals = 0;
  int continuedRuns = 0;
  // Rounds 0 to 9 each end in a kill, and round 10 runs to the end. Only round 0 sends the
  // request; the later hosts know it from the state directory alone.
  for (int round = 0; round <= kKills; ++round) {
    // Read before the new host starts, since that host will write to the record itself. The
    // request count taken next serves as the index of the first request this host makes.
    const auto record = ostrel::net::ResumeData::readFromFile(path + ".ostrel-resume");
    const size_t requestsBefore = server.requests().size();
    if (round == kKills)
      server.setFaultPace(std::chrono::milliseconds(0));
    ChildProcess host({"serve", "--state-dir", state});
    if (round == 0) {
      ASSERT_TRUE(host.write(requestLine(1, "k", url, path)));
    } else {
      const auto first = host.readLine(kDeadline);
      ASSERT_TRUE(first) << host.errors();
      EXPECT_EQ(json::parse(*first),
                (json{{"method", "onRestored"},
                      {"arguments", {{"key", "k"}, {"savePath", path}, {"url", url}}}}));
    }
    if (round < kKills) {
      int left = progressEvents(random);
      for (const auto& line : readLinesUntil(host, [&](const json& line) {
             // Only onDownload lines count down, because && stops at any other method. With 5
             // drawn, reading ends at the fifth progress line and the kill follows.
             return line.value("method", "") == "onDownload" && --left == 0;
           })) {
        finals += isFinal(line, "k") ? 1 : 0;
      }
      ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
      ASSERT_EQ(host.wait(kDeadline), 128 + SIGKILL);
      // The old contents have to survive every kill: the target is replaced only when the download
      // is complete.
      EXPECT_EQ(ostrel::fixtures::fileContents(path), "the old file") << round;
    } else {
      host.closeInput();
      ASSERT_EQ(host.wait(kDeadline), 0) << host.errors();
      std::istringstream out(host.output());
      for (std::string line; std::getline(out, line);)
        finals += isFinal(json::parse(line), "k") ? 1 : 0;
    }
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), requestsBefore) << round;
    // A record may be absent, or name offset 0, if the kill came early; the host then has to ask
    // for the whole body without a Range header. A record at offset 1048576 calls for
    // "bytes=1048576-".
    const bool resumes = round > 0 && record && record->offset > 0;
    continuedRuns += resumes ? 1 : 0;
    EXPECT_EQ(requests[requestsBefore].header("Range"),
              resumes ? "bytes=" + std::to_string(record->offset) + "-" : "")
        << round;
  }
  EXPECT_EQ(finals, 1);
  // Guards the test itself: if the kills came before any bytes were recorded, every host would
  // start afresh and the Range checks would prove nothing about resuming.
  EXPECT_GE(continuedRuns, 3);
  EXPECT_TRUE(ostrel::fixtures::fileContents(path) == FixtureServer::expectedBody(kSize));
  // The finished download has left no entry in the state directory, and the next check shows that
  // no resume record or partial file remains beside the target.
  EXPECT_EQ(namesIn(state), std::vector<std::string>{"lock"});
  EXPECT_EQ(namesIn(directory.path()), (std::vector<std::string>{"f.bin", "state"}));

  // One more host on the same directory must find nothing to do: no onRestored line and no request
  // to the server.
  const size_t requestsAtTheEnd = server.requests().size();
  ChildProcess again({"serve", "--state-dir", state});
  again.closeInput();
  EXPECT_EQ(again.wait(kDeadline), 0);
  EXPECT_EQ(again.output(), "");
  EXPECT_EQ(server.requests().size(), requestsAtTheEnd);
}

// A cancelled download never runs again, and a DIR a running host holds is refused.
TEST(ServeStateDir, ACancelledDownloadStaysEndedAndAHeldDirIsRefused) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  const std::string state = directory.file("state");
  ChildProcess host({"serve", "--state-dir", state});
  ASSERT_TRUE(host.write(
      requestLine(1, "c", server.url("/stall/100000?after=1000"), directory.file("c.bin"))));
  // The progress line shows that the first host is up and holds the directory before the second
  // one tries to take it.
  readLinesUntil(host, [](const json& l) { return l.value("method", "") == "onDownload"; });

  ChildProcess second({"serve", "--state-dir", state});
  second.closeInput();
  EXPECT_EQ(second.wait(kDeadline), 1);
  EXPECT_EQ(second.errors(),
            "ostrel serve: " + state + " is held by another running ostrel serve\n");
  EXPECT_EQ(second.output(), "");

  ASSERT_TRUE(host.write(R"({"id":2,"method":"cancel","arguments":{"key":"c"}})"
                         "\n"));
  readLinesUntil(host, [](const json& l) { return isFinal(l, "c"); });
  // The host forgets a download just after its final line is out; a host killed before that
  // keeps its record, so the kill waits until the record is gone.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (namesIn(state) != std::vector<std::string>{"lock"} &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop also ends at its deadline, so the condition is tested once more before the kill.
  ASSERT_EQ(namesIn(state), std::vector<std::string>{"lock"});
  // SIGKILL gives the host no chance to tidy up, so what the next host finds is what was already
  // on disk.
  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  host.wait(kDeadline);
  server.releaseStalls();

  // The "lock" file is still there, yet this host starts: the directory is held by a running host,
  // not by the file's presence.
  ChildProcess after({"serve", "--state-dir", state});
  after.closeInput();
  EXPECT_EQ(after.wait(kDeadline), 0) << after.errors();
  EXPECT_EQ(after.output(), "");
  EXPECT_EQ(namesIn(state), std::vector<std::string>{"lock"});
}

}  // namespace
