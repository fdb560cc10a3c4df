/*
 * Loads a redirected URL with a wire observer installed and compares what the observer kept with
 * the heads that both hops should exchange. The callbacks write the two lists on I/O threads while
 * the test reads them, so access goes through one mutex. The observer is installed before the
 * first load and removed before the second, which must leave the record unchanged.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <ostrel/net/wire_observer.h>
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::FixtureServer;

// Keeps what it is shown; the calls come on the I/O threads.
class RecordingObserver final : public WireObserver {
 public:
  struct Sent {
    std::string url, head;
  };
  void requestHeadSent(std::string_view url, std::string_view head) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::string(url), std::string(head)});
  }
  void responseHeadLineReceived(std::string_view line) override {
    std::lock_guard lock(mutex_);
    received_.emplace_back(line);
  }
  // Returns a copy made under the lock, so the caller can walk it while callbacks go on adding.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<std::string> received_;
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every hop's head as it went out, with the fields the transfer adds, and every line that came
// back; nothing once the observer is taken away.
TEST(WireObserver, SeesEveryHopsHeadsAsTheyCrossTheWire) {
  FixtureServer server(serverOptions());
  static auto* const observer = new RecordingObserver();  // outlives every transfer
  installWireObserver(observer);
  SessionRun run;
  run.load(server.url("/redirect/1?to=/body/10"));
  installWireObserver(nullptr);
  ASSERT_FALSE(run.recorder->error());

  const auto sent = observer->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, server.url("/redirect/1?to=/body/10"));
  EXPECT_EQ(sent[1].url, server.url("/body/10"));
  const std::string authority = server.url("/").substr(7, server.url("/").size() - 8);
  // rfind from position 0 matches only at the start, so Host must directly follow the request
  // line.
  EXPECT_EQ(sent[1].head.rfind("GET /body/10 HTTP/1.1\r\nHost: " + authority + "\r\n", 0), 0u)
      << sent[1].head;
  EXPECT_NE(sent[1].head.find("\r\nUser-Agent: ostrel/"), std::string::npos) << sent[1].head;
  EXPECT_NE(sent[1].head.find("\r\nAccept: */*\r\n"), std::string::npos) << sent[1].head;
  EXPECT_EQ(sent[1].head.substr(sent[1].head.size() - 4), "\r\n\r\n");

  const auto received = observer->received();
  EXPECT_TRUE(has(received, "HTTP/1.1 302 Found\r\n"));
  EXPECT_TRUE(has(received, "HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(has(received, "Content-Length: 10\r\n"));

  SessionRun after;
  after.load(server.url("/body/10"));
  // Still the two hops of the first load.
  EXPECT_EQ(observer->sent().size(), 2u);
}

}  // namespace
}  // namespace ostrel::net::testing
