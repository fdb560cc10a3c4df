// Downloads end to end: progress events and diagnostic lines, placing the file at the save path,
// and the one final event of each download.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <ostrel/plugin/OstrelPluginImpl.h>
#include <ostrel/testserver/fixture_server.h>
#include <ostrel/testserver/temp_directory.h>
#include "fixtures/reading.h"
#include "plugin_harness.h"

namespace ostrel::plugin_test {
namespace {

using fixtures::FixtureServer;

// Starts a download whose answer the server holds until its stalls are released, and returns
// its task, registered before the reply.
std::weak_ptr<net::URLSessionDownloadTask> startDownload(PluginHarness& harness,
                                                         const std::string& key,
                                                         const std::string& url,
                                                         const std::string& savePath) {
  harness.request(key, url, {{"savePath", savePath}});
  std::weak_ptr<net::URLSessionDownloadTask> task = plugin::OstrelPluginImpl::getTaskDown(key);
  EXPECT_FALSE(task.expired()) << "not registered: " << key;
  return task;
}

// All events of a download once it has ended: its session has let go of the task, so everything
// it sends has been posted, and a call answered after that has let every posted event through.
std::vector<host::ReceivedCall> eventsOnceEnded(
    PluginHarness& harness, const std::string& key,
    const std::weak_ptr<net::URLSessionDownloadTask>& task) {
  EXPECT_TRUE(harness.waitForFinal(key));
  EXPECT_TRUE(eventually([&] { return task.expired(); })) << "never ended: " << key;
  harness.call("ping", host::EncodableMap{{"key", key}});
  harness.drainArrived();
  return harness.eventsOf(key);
}

// The names of `events` with each run of "onDownload" shown once.
std::vector<std::string> outline(const std::vector<host::ReceivedCall>& events) {
  std::vector<std::string> methods;
  for (const std::string& method : methodsOf(events)) {
    if (method == "onDownload" && !methods.empty() && methods.back() == method)
      continue;
    methods.push_back(method);
  }
  return methods;
}

// The server sends the first 1000 of 3000 bytes and holds the rest until the first progress event
// has arrived, so the download reports two writes: a third of the body, then all of it.
TEST(Download, ReportsProgressPlacesTheFileAndEndsOnce) {
  FixtureServer server(serverOptions());
  fixtures::TempDirectory directory;
  PluginHarness harness;
  DiagnosticsCapture diagnostics;
  const std::string savePath = directory.file("body.bin");
  auto task = startDownload(harness, "download", server.url("/stall/3000?after=1000"), savePath);
  ASSERT_TRUE(harness.waitForEvent(
      [](const host::ReceivedCall& event) { return event.method == "onDownload"; }));
  server.releaseStalls();
  std::vector<host::ReceivedCall> events = eventsOnceEnded(harness, "download", task);
  ASSERT_EQ(methodsOf(events),
            (std::vector<std::string>{"onDownload", "onDownload", "onComplete"}));
  EXPECT_EQ(fixtures::fileContents(savePath), FixtureServer::expectedBody(3000));
  EXPECT_EQ(doubleField(events[0], "loaded"), 1000.0);
  EXPECT_EQ(doubleField(events[1], "loaded"), 3000.0);
  EXPECT_EQ(doubleField(events[0], "total"), 3000.0);
  EXPECT_EQ(doubleField(events[1], "total"), 3000.0);

  std::optional<std::vector<std::string>> lines =
      diagnostics.linesThrough("new location:" + savePath);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 5u);
  EXPECT_EQ((*lines)[0], "下载进度：0.3333333333333333");
  EXPECT_EQ((*lines)[1], "下载进度：1.0");
  EXPECT_EQ((*lines)[2], "下载结束");
  EXPECT_TRUE((*lines)[3].starts_with("location:file:///")) << (*lines)[3];
}

TEST(Download, UnknownSizeGivesMinusOneTotalAndNegativeRatios) {
  FixtureServer server(serverOptions());
  fixtures::TempDirectory directory;
  PluginHarness harness;
  DiagnosticsCapture diagnostics;
  const std::string savePath = directory.file("nolength.bin");
  harness.request("unknown size", server.url("/nolength/3000?piece=1000"),
                  {{"savePath", savePath}});
  ASSERT_TRUE(harness.waitForFinal("unknown size"));
  std::vector<host::ReceivedCall> events = harness.eventsOf("unknown size");
  ASSERT_EQ(outline(events), (std::vector<std::string>{"onDownload", "onComplete"}));
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(doubleField(events[i], "total"), -1.0);
  }
  EXPECT_EQ(doubleField(events.end()[-2], "loaded"), 3000.0);
  std::optional<std::vector<std::string>> lines = diagnostics.linesThrough("下载结束");
  ASSERT_TRUE(lines);
  auto finished = std::find(lines->begin(), lines->end(), "下载结束");
  ASSERT_NE(finished, lines->begin());
  EXPECT_EQ(finished[-1], "下载进度：-3000.0");
}

TEST(Download, PlacementOutcomes) {
  FixtureServer server(serverOptions());
  fixtures::TempDirectory directory;
  PluginHarness harness;
  const std::string existingFile = directory.write("existing.bin", "old contents");
  const std::string existingDirectory = directory.file("a directory");
  ASSERT_EQ(::mkdir(existingDirectory.c_str(), 0700), 0);
  const std::string kept = directory.write("a directory/kept.txt", "kept");
  struct Case {
    const char* name;
    std::string savePath;
    const char* final;
    const char* errorStart;  // for "onError"
  };
  const Case cases[] = {
      {"existing file", existingFile, "onComplete", nullptr},
      {"missing directory", directory.file("missing/file.bin"), "onError",
       "Error Domain=NSCocoaErrorDomain Code=4 "},
      {"existing directory", existingDirectory, "onError", "Error Domain=NSCocoaErrorDomain "},
  };
  std::vector<std::weak_ptr<net::URLSessionDownloadTask>> tasks;
  for (const Case& each : cases) {
    tasks.push_back(startDownload(harness, each.name, server.url("/stall/2000"), each.savePath));
  }
  server.releaseStalls();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& each = cases[i];
    SCOPED_TRACE(each.name);
    std::vector<host::ReceivedCall> events = eventsOnceEnded(harness, each.name, tasks[i]);
    ASSERT_EQ(outline(events), (std::vector<std::string>{"onDownload", each.final}));
    if (each.errorStart != nullptr) {
      const std::string error = textField(events.back(), "error");
      EXPECT_TRUE(error.starts_with(each.errorStart)) << error;
    }
  }
  EXPECT_EQ(fixtures::fileContents(existingFile), FixtureServer::expectedBody(2000));
  EXPECT_EQ(fixtures::fileContents(kept), "kept");
  struct stat missing;
  EXPECT_NE(::stat(directory.file("missing").c_str(), &missing), 0);
}

// A download whose connection breaks and goes on by itself looks to Dart like any other: progress
// that only grows, to the whole size, then one onComplete, and the file at the save path.
TEST(Download, GoingOnAfterABrokenConnectionChangesNoEvent) {
  FixtureServer server(serverOptions());
  fixtures::TempDirectory directory;
  PluginHarness harness;
  const std::string savePath = directory.file("mended.bin");
  constexpr std::size_t kSize = 8 << 20;
  const std::string target = "/fault/8388608?cut=1000000,5000000";
  auto task = startDownload(harness, "mended", server.url(target), savePath);
  std::vector<host::ReceivedCall> events = eventsOnceEnded(harness, "mended", task);
  ASSERT_EQ(outline(events), (std::vector<std::string>{"onDownload", "onComplete"}));
  double loaded = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_GT(doubleField(events[i], "loaded"), loaded);
    loaded = doubleField(events[i], "loaded");
    EXPECT_EQ(doubleField(events[i], "total"), static_cast<double>(kSize));
  }
  EXPECT_EQ(loaded, static_cast<double>(kSize));
  EXPECT_TRUE(fixtures::fileContents(savePath) == FixtureServer::expectedBody(kSize));
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace ostrel::plugin_test