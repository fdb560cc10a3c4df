#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <ostrel/testserver/serving_loop.h>

namespace ostrel::fixtures {

// A loopback HTTP server that holds every request open: it answers each request's head with
// "200 OK", a Content-Length of kAnnouncedLength, and kSentLength bytes of that body, then sends
// nothing more until the client closes the connection. It counts the connections it holds so, for
// tests and benchmarks that need thousands of requests in flight at once and want to see how many
// run at the same time. One thread serves every connection (a ServingLoop), so it holds as many as
// the descriptor limit allows.
//
// Listens on each of the given IPv4 loopback addresses (127.0.0.0/8) on a port the system picks,
// once per entry; throws std::runtime_error when it cannot. Stops and closes everything in its
// destructor.
//
// Threads: every member may be called from any thread.
class HoldingServer {
 public:
  static constexpr std::size_t kAnnouncedLength = std::size_t{1} << 20;
  static constexpr std::size_t kSentLength = 1024;

  explicit HoldingServer(const std::vector<std::string>& addresses = {"127.0.0.1"});
  ~HoldingServer();
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  // "http://<address>:<port>/held", one per listener, in the order of the addresses given.
  const std::vector<std::string>& urls() const { return urls_; }

  // Connections answered and held open now.
  std::size_t held() const;
  // Waits until exactly `count` connections are held; false when `timeout` passes first.
  bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    std::string request;
    bool answered = false;
  };

  void readFrom(int fd);
  void changeHeld(bool more);

  std::vector<std::string> urls_;
  std::unordered_map<int, Connection> connections_;  // the serving thread's own
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t held_ = 0;
  ServingLoop loop_;
};

}  // namespace ostrel::fixtures