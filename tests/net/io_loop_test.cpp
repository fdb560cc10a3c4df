#include <ostrel/net/transfer/io_loop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <ostrel/net/transfer/loop_placement.h>
#include <ostrel/testserver/holding_server.h>
#include "fixtures/nginx_runner.h"
#include "fixtures/thread_names.h"
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using detail::IoLoop;
using detail::LoopPlacement;
using fixtures::FixtureServer;

// Three loops, room for two transfers per host on each: a host's transfers go where it has room,
// to the least busy such loop; once it has none, to the loop with the fewest of its own.
TEST(LoopPlacement, PlacesATransferWhereItsHostHasRoom) {
  LoopPlacement placement(3, 2);
  std::vector<LoopPlacement::Seat> seats;
  auto take = [&](const char* host) {
    seats.push_back(placement.take(host));
    return seats.back().loop();
  };
  EXPECT_EQ(take("a"), 0u);  // all idle: the first loop
  EXPECT_EQ(take("a"), 1u);  // the least busy loop with room for a
  EXPECT_EQ(take("b"), 2u);
  EXPECT_EQ(take("a"), 0u);  // busy [1 1 1], a [1 1 0]: the lowest of the least busy
  EXPECT_EQ(take("a"), 1u);  // a full on loop 0
  EXPECT_EQ(take("a"), 2u);  // a full on loops 0 and 1
  EXPECT_EQ(take("a"), 2u);  // room for a only there, although it is the busiest loop now
  EXPECT_EQ(take("a"), 0u);  // a full everywhere: fewest of a [2 2 2], then least busy
  EXPECT_EQ(take("b"), 1u);  // b still has room everywhere: the least busy loop
  // One of a's on loop 1 goes: a has room there again.
  seats.erase(
      std::find_if(seats.begin(), seats.end(), [](const auto& s) { return s.loop() == 1; }));
  EXPECT_EQ(take("a"), 1u);
  seats.clear();
  EXPECT_EQ(take("a"), 0u);  // every seat given back: all idle again
}

// An https origin keeps its transfers on one loop until its responses show that its connections
// do not multiplex; then it is placed by room like any other host. A host whose connections
// multiplex stays on one loop whatever its scheme.
TEST(LoopPlacement, KeepsAnOriginThatMultiplexesOnOneLoop) {
  LoopPlacement placement(3, 2);
  std::vector<LoopPlacement::Seat> seats;
  auto take = [&](const char* host) {
    seats.push_back(placement.take(host));
    return seats.back().loop();
  };
  const char* h2 = "https://h2.example:443";
  const char* h1 = "https://h1.example:443";
  EXPECT_EQ(take(h2), 0u);  // all idle: the least busy, lowest index
  EXPECT_EQ(take(h2), 0u);  // where its transfers are, beyond the room of one loop
  EXPECT_EQ(take(h2), 0u);
  EXPECT_EQ(take(h1), 1u);  // not known yet: the least busy loop, busy [3 0 0]
  placement.learn(h1, false);
  EXPECT_EQ(take(h1), 2u);  // by room now: room everywhere, busy [3 1 0]
  EXPECT_EQ(take(h1), 1u);  // busy [3 1 1]: the lowest of the least busy
  placement.learn(h2, true);
  EXPECT_EQ(take(h2), 0u);
  placement.learn("http://plain.example:80", true);
  EXPECT_EQ(take("http://plain.example:80"), 2u);  // busy [4 2 1]: the least busy
  EXPECT_EQ(take("http://plain.example:80"), 2u);  // where its transfers are
  seats.clear();
  EXPECT_EQ(take(h2), 0u);  // every seat given back: all idle again
}

TEST(LoopPlacement, CountsHostsBySchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* key;
  };
  for (const Case& c : {Case{"http://Example.COM/x", "http://example.com:80"},
                        Case{"https://example.com/", "https://example.com:443"},
                        Case{"http://127.0.0.2:8080/a?b", "http://127.0.0.2:8080"},
                        Case{"http://[::1]:81/", "http://::1:81"}}) {
    EXPECT_EQ(LoopPlacement::hostKey(*URL::parse(c.url)), c.key) << c.url;
  }
}

// As many requests to each of a few servers as all loops together may open connections to it,
// interleaved so that placing them by turns would put each server's requests on one loop: every
// one of them is held open by its server at the same time.
TEST(LoopPlacement, RequestsToAFewHostsAllRunAtOnceUpToTheLimitOfAllLoops) {
  const std::size_t loops = IoLoop::count();
  const std::size_t perServer = loops * IoLoop::kMaxConnectionsPerHost;
  std::vector<std::unique_ptr<fixtures::HoldingServer>> servers;
  for (std::size_t i = 0; i < loops; ++i)
    servers.push_back(std::make_unique<fixtures::HoldingServer>());

  SessionRun run;
  for (std::size_t i = 0; i < perServer * loops; ++i)
    run.session->dataTask(SessionRun::request(servers[i % loops]->urls()[0]))->resume();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (const auto& server : servers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    EXPECT_TRUE(server->waitForHeld(perServer, std::max(left, 0ms))) << server->held();
  }
  run.session->invalidateAndCancel();
  ASSERT_TRUE(run.recorder->waitForCompletions(static_cast<int>(perServer * loops), 30s));
  EXPECT_EQ(run.recorder->failures(), static_cast<int>(perServer * loops));  // all cancelled
  for (const auto& server : servers)
    EXPECT_TRUE(server->waitForHeld(0, 30s)) << server->held();
}

// Waves of requests to one HTTP/1.1 server, each request in a session of its own (as the plugin
// makes them): every wave after the first goes over the connections the first one opened, also
// while between waves only a few transfers run on each loop.
TEST(IoLoop, ConnectionsStayOpenForTheNextRequestsOfOtherSessions) {
  fixtures::NginxRunner server(
      {.certificateFile = "", .privateKeyFile = "", .logProtocols = true, .logConnections = true});
  server.root().write("body", FixtureServer::expectedBody(4096));
  constexpr int kWaves = 4;
  constexpr int kPerWave = 48;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<SessionRun> runs(kPerWave);
    for (auto& run : runs)
      run.session->dataTask(SessionRun::request(server.url("body")))->resume();
    for (auto& run : runs) {
      ASSERT_TRUE(run.recorder->waitForCompletions(1, 30s));
      EXPECT_FALSE(run.recorder->error());
    }
  }
  const auto log = server.waitForAccessLog(kWaves * kPerWave, 10s);
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kWaves * kPerWave));
  std::set<std::string> connections;
  for (const auto& line : log)
    connections.insert(line.substr(line.find(' ') + 1));
  EXPECT_LE(connections.size(), static_cast<std::size_t>(kPerWave));
}

// Each I/O thread is named after its loop.
TEST(IoLoop, EachLoopThreadHasANameOfItsOwn) {
  FixtureServer server(serverOptions());
  SessionRun run;
  run.load(server.url("/body/16"));
  const auto names = fixtures::threadNames();
  for (std::size_t i = 0; i < IoLoop::count(); ++i) {
    const std::string name = "ostrel-io-" + std::to_string(i);
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
}

}  // namespace
}  // namespace ostrel::net::testing