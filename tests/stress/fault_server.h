#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ostrel/testserver/serving_loop.h>

namespace ostrel::stress {

// A loopback HTTP/1.1 server that misbehaves on request, for churn tests: one thread serves every
// connection (a fixtures::ServingLoop), so hundreds of connections held open cost no threads.
// Every answer closes its connection, so a client keeps no connection to it once its transfers
// are over.
//
// Routes (N is the body size in bytes, taken as kLargestBody when larger; every body is
// FaultServer::body(N) or a prefix of it):
//   /ok/N        200 with Content-Length N
//   /chunked/N   200, chunked, in chunks of up to 4 KiB
//   /reset/N     Content-Length N; the first half of the body, then a reset (RST) once the
//                client has taken those bytes in
//   /truncate/N  Content-Length N; the first half of the body, then an orderly close
//   /badchunk/N  chunked: one good chunk (N bytes, at most 4 KiB), then a chunk size that is
//                not hex
//   /stall/N     Content-Length N; the first half of the body, then nothing until the client
//                closes the connection
//   anything else: 404 with an empty body
// A request's body (by Content-Length) is read before the answer goes out.
//
// Threads: construct and destroy on one thread; url() and body() from any thread. The server's
// own thread runs the loop from construction to destruction.
class FaultServer {
 public:
  // Listening on 127.0.0.1 on a port the system picks when it returns; throws std::system_error
  // when it cannot.
  FaultServer();
  // Stops the loop and closes every connection it still holds.
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;

  static constexpr std::size_t kLargestBody = 1 << 20;

  // The first N bytes (N at most kLargestBody) of the body every route sends. Made once, on
  // first use; valid for the life of the process.
  static std::string_view body(std::size_t n);

 private:
  struct Connection;

  void onEvent(int fd, unsigned events);
  void readRequest(Connection& connection);
  void answer(Connection& connection, const std::string& target);
  void writeOut(Connection& connection);
  void finish(Connection& connection);
  // Resets each connection waiting to, once the client has taken in everything written to it;
  // how long the loop may wait before it looks again (-1: none waits).
  int resetDrained();
  // Asks for (or stops asking for) writability; false when the connection cannot be watched.
  bool watchOutput(const Connection& connection, bool output);
  void close(int fd);

  int port_ = 0;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;  // loop thread only
  std::vector<int> resetting_;                                        // loop thread only
  fixtures::ServingLoop loop_;
};

}  // namespace ostrel::stress