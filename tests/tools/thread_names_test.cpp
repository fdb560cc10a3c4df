#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include <ostrel/testserver/holding_server.h>
#include "child_process.h"
#include "fixtures/thread_names.h"
#include "terminal/diagnostics_capture.h"

namespace {

using ostrel::fixtures::HoldingServer;
using ostrel::tools_test::ChildProcess;

constexpr std::chrono::milliseconds kDeadline{20000};

// `ostrel get` waiting on a server that holds its answer: every thread has a name of its own.
TEST(ThreadNames, AStalledGetShowsEachThreadUnderItsOwnName) {
  HoldingServer server;
  ChildProcess child({"get", server.urls()[0]});
  ASSERT_TRUE(child.readAtLeast(HoldingServer::kSentLength, kDeadline)) << child.errors();
  // Every thread but the main one (whose name a sanitizer's thread, if any, shares). A worker
  // running a queue's items shows the queue, so the workers are not looked for by name.
  std::multiset<std::string> others;
  for (const auto& name : ostrel::fixtures::threadNames(std::to_string(child.pid()))) {
    if (name != "ostrel")
      others.insert(name);
  }
  for (const char* expected : {"ostrel-platform", "ostrel-io-0", "ostrel-watchdog"})
    EXPECT_EQ(others.count(expected), 1u) << expected;
  EXPECT_EQ(std::set<std::string>(others.begin(), others.end()).size(), others.size());
}

// The thread that reads the plugin's diagnostic lines is named for that.
TEST(ThreadNames, TheDiagnosticsReaderHasANameOfItsOwn) {
  ostrel::DiagnosticsCapture capture([](const std::string&) {});
  const auto names = ostrel::fixtures::threadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "ostrel-diagnose"), 1);
}

}  // namespace
