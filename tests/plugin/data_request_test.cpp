// Data requests end to end: the events of a response, cancellation, requests sharing a key, and
// which channel events go out on.
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostrel/plugin/OstrelPluginImpl.h>
#include <ostrel/testserver/fixture_server.h>
#include <ostrel/testserver/temp_directory.h>
#include "plugin_harness.h"

namespace ostrel::plugin_test {
namespace {

using fixtures::FixtureServer;
using host::EncodableMap;

// The task registered under `key` for a data request whose reply has just come back: tasks are
// entered before the reply.
std::weak_ptr<net::URLSessionDataTask> registeredTask(const std::string& key) {
  // The strong pointer ends with this function. A caller that kept it would hold the task alive,
  // and ended() could not come true.
  std::shared_ptr<net::URLSessionDataTask> task = plugin::OstrelPluginImpl::getTask(key);
  EXPECT_NE(task, nullptr) << key;
  return task;
}

// True once the session has let go of the task, which it does after the task's completion
// callback has returned, so every event the request sends has been posted.
bool ended(const std::weak_ptr<net::URLSessionDataTask>& task) {
  return eventually([&] { return task.expired(); });
}

TEST(DataRequest, StreamsTheResponseHeadEachChunkAndTheCompletion) {
  FixtureServer server(serverOptions());
  PluginHarness harness;
  harness.request("body", server.url("/body/40000?piece=10000"));
  ASSERT_TRUE(harness.waitForFinal("body"));
  std::vector<host::ReceivedCall> events = harness.eventsOf("body");
  // One head, at least one chunk and the completion. The number of chunks is left open, because
  // TCP may divide the body differently from the way the server wrote it.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().method, "onResponse");
  EXPECT_EQ(integerField(events.front(), "statusCode"), 200);
  EXPECT_EQ(integerField(events.front(), "total"), 40000);
  const auto& header = std::get<EncodableMap>(argumentsOf(events.front()).at("header"));
  EXPECT_EQ(header.at("Content-Length"), host::EncodableValue("40000"));
  // Visits the events between the head and the completion. Each chunk reports the size of the
  // whole body as its total, not its own size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].method, "onData");
    EXPECT_EQ(integerField(events[i], "total"), 40000);
  }
  EXPECT_EQ(joinedData(events), FixtureServer::expectedBody(40000));
  EXPECT_EQ(events.back().method, "onComplete");
  EXPECT_EQ(argumentsOf(events.back()).size(), 1u);
  // The entry may still be there when onComplete arrives, so its removal is polled for.
  EXPECT_TRUE(eventually([] { return plugin::OstrelPluginImpl::getTask("body") == nullptr; }));
}

// Field text arrives as UTF-8 whatever bytes the server sent: valid UTF-8 as it is, anything
// else read as ISO-8859-1.
TEST(DataRequest, HeaderFieldTextReachesTheEventAsUTF8) {
  struct Case {
    const char* name;
    const char* sent;  // percent-encoded bytes
    std::string expected;
  };
  // In "Broken", C3 opens a two-byte sequence but 28 cannot continue it, so the whole value is
  // read as ISO-8859-1: C3 becomes U+00C3 and 28 an opening parenthesis. A lone E9 becomes U+00E9
  // in the same way.
  const Case cases[] = {
      {"Utf8", "caf%C3%A9%20%E2%98%95", "caf\u00e9 \u2615"},
      {"Latin", "caf%E9", "caf\u00e9"},
      {"Obs", "%80%9F%A0%FF", "\u0080\u009f\u00a0\u00ff"},
      {"Broken", "%C3%28", "\u00c3("},
      {"Empty", "", ""},
  };
  // Grows to "?Utf8=...&Latin=..." and so on; each name comes back as a response field with "X-"
  // in front.
  std::string query;
  for (const auto& c : cases)
    query += std::string(query.empty() ? "?" : "&") + c.name + "=" + c.sent;
  FixtureServer server(serverOptions());
  PluginHarness harness;
  harness.request("text", server.url("/header-text" + query));
  ASSERT_TRUE(harness.waitForFinal("text"));
  const auto events = harness.eventsOf("text");
  // The response has no body, so no onData stands between head and completion.
  ASSERT_EQ(methodsOf(events), (std::vector<std::string>{"onResponse", "onComplete"}));
  const auto& header = std::get<EncodableMap>(argumentsOf(events.front()).at("header"));
  for (const auto& c : cases) {
    const auto found = header.find(host::EncodableValue(std::string("X-") + c.name));
    ASSERT_NE(found, header.end()) << c.name;
    EXPECT_EQ(found->second, host::EncodableValue(c.expected)) << c.name;
  }
}

TEST(DataRequest, ErrorStatusesAndUnknownLengthsAreNoFailures) {
  FixtureServer server(serverOptions());
  PluginHarness harness;
  struct Case {
    const char* path;
    int64_t status;
    int64_t total;
    std::string body;
  };
  // "status 404" is 10 bytes long, hence the total of 10. Without a declared length the total is
  // -1, although 5000 bytes arrive.
  const Case cases[] = {
      {"/status/404", 404, 10, "status 404"},
      {"/status/500", 500, 10, "status 500"},
      {"/nolength/5000?piece=1000", 200, -1, FixtureServer::expectedBody(5000)},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.path);
    // The path doubles as the key, which keeps the events of the cases apart.
    harness.request(each.path, server.url(each.path));
    ASSERT_TRUE(harness.waitForFinal(each.path));
    std::vector<host::ReceivedCall> events = harness.eventsOf(each.path);
    EXPECT_EQ(events.front().method, "onResponse");
    EXPECT_EQ(integerField(events.front(), "statusCode"), each.status);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(integerField(events[i], "total"), each.total);
    }
    EXPECT_EQ(joinedData(events), each.body);
    EXPECT_EQ(events.back().method, "onComplete");
  }
}

TEST(DataRequest, NonHTTPResponseCarriesOnlyKeyAndTotal) {
  fixtures::TempDirectory directory;
  const std::string path = directory.write("plain.txt", "file body");
  PluginHarness harness;
  harness.request("file", "file://" + path);
  ASSERT_TRUE(harness.waitForFinal("file"));
  std::vector<host::ReceivedCall> events = harness.eventsOf("file");
  ASSERT_EQ(methodsOf(events), (std::vector<std::string>{"onResponse", "onData", "onComplete"}));
  // Two fields leave no room for a status code or a header map.
  EXPECT_EQ(argumentsOf(events[0]).size(), 2u);
  EXPECT_EQ(integerField(events[0], "total"), 9);
  EXPECT_EQ(joinedData(events), "file body");
}

TEST(DataRequest, CancelRemovesTheTaskBeforeTheReplyAndEndsItWithOneError) {
  FixtureServer server(serverOptions());
  PluginHarness harness;
  harness.request("cancelled", server.url("/stall-headers"));
  // The request must have reached the server first, so that the cancellation meets a transfer
  // under way.
  ASSERT_TRUE(server.waitForRequests(1, kDeadline));
  host::ReplyOutcome reply = harness.call("cancel", EncodableMap{{"key", "cancelled"}});
  EXPECT_EQ(reply.result, host::EncodableValue(EncodableMap{{"error", "cancelled"}}));
  // Checked at once, without polling, because the entry has to be gone by the time the reply is
  // back.
  EXPECT_EQ(plugin::OstrelPluginImpl::getTask("cancelled"), nullptr);
  ASSERT_TRUE(harness.waitForFinal("cancelled"));
  std::vector<host::ReceivedCall> events = harness.eventsOf("cancelled");
  // The server held back the head, so no onResponse comes before the error, and the error is the
  // only final event.
  ASSERT_EQ(methodsOf(events), std::vector<std::string>{"onError"});
  const std::string error = textField(events[0], "error");
  // -999 is Foundation's code for a cancelled request. The text has the form in which Swift prints
  // an optional error, hence the closing parenthesis checked below.
  EXPECT_TRUE(error.starts_with("Optional(Error Domain=NSURLErrorDomain Code=-999 ")) << error;
  EXPECT_TRUE(error.ends_with(")")) << error;
  server.releaseStalls();
}

TEST(SharedKey, EndOfAReplacedRequestLeavesTheRequestThatReplacedIt) {
  FixtureServer server(serverOptions());
  PluginHarness harness;
  harness.request("replaced", server.url("/stall-headers"));
  std::weak_ptr<net::URLSessionDataTask> first = registeredTask("replaced");
  ASSERT_TRUE(server.waitForRequests(1, kDeadline));
  // Reusing the key cancels the first request, which shows as the -999 error below.
  harness.request("replaced", server.url("/stall-headers"));
  std::weak_ptr<net::URLSessionDataTask> second = registeredTask("replaced");

  std::optional<std::size_t> cancelled = harness.waitForFinal("replaced");
  ASSERT_TRUE(cancelled);
  EXPECT_NE(textField(harness.events()[*cancelled], "error").find("Code=-999"), std::string::npos);
  // The first task's own clean-up must be over before the registry is looked at; an earlier look
  // could miss a late removal of the second task's entry.
  ASSERT_TRUE(ended(first));
  EXPECT_EQ(plugin::OstrelPluginImpl::getTask("replaced"), second.lock());

  server.releaseStalls();
  // The search starts after the cancellation's index; from the beginning it would find that same
  // error again.
  std::optional<std::size_t> final = harness.waitForFinal("replaced", *cancelled + 1);
  ASSERT_TRUE(final);
  EXPECT_EQ(harness.events()[*final].method, "onComplete");
  EXPECT_EQ(joinedData(harness.eventsOf("replaced")), "released");
}

TEST(SharedKey, DataRequestAndDownloadRunSideBySide) {
  FixtureServer server(serverOptions());
  // A second server lets the download's stall be released while the data request stays held.
  FixtureServer downloadServer(serverOptions());
  fixtures::TempDirectory directory;
  PluginHarness harness;
  harness.request("both", server.url("/stall/1000?after=100"));
  // Waits until the first 100 bytes are through, so the data request is in mid-body when the
  // download starts.
  ASSERT_TRUE(harness.waitForEvent([](const host::ReceivedCall& event) {
    return event.method == "onData" && textField(event, "key") == "both";
  }));
  std::shared_ptr<net::URLSessionDataTask> data = plugin::OstrelPluginImpl::getTask("both");

  // The savePath turns this into a download, which is registered apart from data tasks and so does
  // not replace the one with the same key.
  harness.request("both", downloadServer.url("/stall/3000"),
                  {{"savePath", directory.file("both.bin")}});
  std::weak_ptr<net::URLSessionDownloadTask> download =
      plugin::OstrelPluginImpl::getTaskDown("both");
  ASSERT_FALSE(download.expired());
  downloadServer.releaseStalls();
  // The data request is still stalled, so the first final event can only be the download's.
  std::optional<std::size_t> downloaded = harness.waitForFinal("both");
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(harness.events()[*downloaded].method, "onComplete");
  ASSERT_TRUE(eventually([&] { return download.expired(); }));
  EXPECT_EQ(plugin::OstrelPluginImpl::getTask("both"), data);
  EXPECT_EQ(plugin::OstrelPluginImpl::getTaskDown("both"), nullptr);

  server.releaseStalls();
  std::optional<std::size_t> final = harness.waitForFinal("both", *downloaded + 1);
  ASSERT_TRUE(final);
  EXPECT_EQ(harness.events()[*final].method, "onComplete");
  // The data request's body is complete, and the download added no onData of its own under the
  // shared key.
  EXPECT_EQ(joinedData(harness.eventsOf("both")), FixtureServer::expectedBody(1000));
}

TEST(Channel, EventsAreDroppedWhileNoChannelIsRegistered) {
  FixtureServer server(serverOptions());
  PluginHarness harness(false);
  harness.registerPlugin();
  // Back to the state before any registration; the handler installed on the engine stays.
  onPlatformThread([] { plugin::OstrelPluginImpl::channel().reset(); });
  harness.request("unheard", server.url("/stall/1000"));
  std::weak_ptr<net::URLSessionDataTask> unheard = registeredTask("unheard");
  // An empty text does not parse as a URL, so this request fails without reaching the server.
  harness.request("unheard url", "");
  server.releaseStalls();
  // The task must have posted its last event before a channel is registered again; otherwise a
  // late event could go out on the new one.
  ASSERT_TRUE(ended(unheard));

  harness.registerPlugin();
  harness.request("heard", server.url("/body/1000"));
  ASSERT_TRUE(harness.waitForFinal("heard"));
  // Lets what has already arrived be recorded, so that the absence checks below do not pass merely
  // by being early.
  harness.drainArrived();
  EXPECT_TRUE(harness.eventsOf("unheard").empty());
  EXPECT_TRUE(harness.eventsOf("unheard url").empty());
  // The stalled request and the heard one; the empty URL adds none.
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST(Channel, EventsGoOutOnTheNewestRegistrationsChannel) {
  FixtureServer server(serverOptions());
  PluginHarness first;
  first.request("moved", server.url("/stall-headers"));
  ASSERT_TRUE(server.waitForRequests(1, kDeadline));

  // Registers while the first harness's request is still held, so its whole response comes after
  // the change of channel.
  PluginHarness second;
  server.releaseStalls();
  ASSERT_TRUE(second.waitForFinal("moved"));
  // The request was made through the first harness, yet all its events, from the head on, arrive
  // at the second.
  EXPECT_EQ(methodsOf(second.eventsOf("moved")),
            (std::vector<std::string>{"onResponse", "onData", "onComplete"}));
  first.drainArrived();
  EXPECT_TRUE(first.eventsOf("moved").empty());
  // The first registration's handler still serves its own channel.
  EXPECT_EQ(first.call("cancel", EncodableMap{{"key", "moved"}}).result,
            host::EncodableValue(EncodableMap{{"error", "cancelled"}}));
}

}  // namespace
}  // namespace ostrel::plugin_test
