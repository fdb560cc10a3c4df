#pragma once

#include <functional>
#include <string>
#include <thread>
#include <unordered_set>

namespace ostrel::fixtures {

// The socket loop under a hand-written loopback test server: one thread waiting on an epoll set,
// so hundreds of connections cost no threads. It listens on IPv4 loopback addresses, accepts
// every connection non-blocking, watches it for input, and hands the server each new
// connection and each ready one; the server keeps its own per-connection state and closes its
// connections itself.
//
// Threads: construct, listen, start and stop on one thread. The handlers run on the loop's
// thread from start() to stop(); watch() and unwatch() are for them. Ownership: the loop owns
// its listening sockets, epoll set and stop signal; the connections are the server's.
class ServingLoop {
 public:
  // A connection just accepted and watched for EPOLLIN | EPOLLRDHUP.
  using Accepted = std::function<void(int fd)>;
  // A connection with the epoll events that are ready on it.
  using Ready = std::function<void(int fd, unsigned events)>;
  // Runs after each pass over the ready connections; how long the next wait may last in
  // milliseconds (-1: until something is ready).
  using AfterPass = std::function<int()>;

  // Throws std::system_error when the epoll set or the stop signal cannot be made.
  ServingLoop();
  // Stops the loop if it still runs.
  ~ServingLoop();
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;

  // Listens on `address` (IPv4, in 127.0.0.0/8) on a port the system picks, and returns that
  // port; only before start(). Throws std::runtime_error for another address, std::system_error
  // when it cannot listen.
  int listen(const std::string& address);

  // Starts the thread. Without `afterPass` every wait lasts until something is ready.
  void start(Accepted accepted, Ready ready, AfterPass afterPass = {});
  // Ends the thread and waits for it; no handler runs once it returns. The server calls it
  // before it lets go of what its handlers use.
  void stop();

  // Watches a connection for `events` from now on, instead of what it was watched for; false
  // when it cannot be watched.
  bool watch(int fd, unsigned events);
  // Stops watching a connection that is about to be closed.
  void unwatch(int fd);

 private:
  void run();
  void acceptOn(int listener);

  int epoll_ = -1;
  int stop_ = -1;  // an eventfd: written once to end the loop
  std::unordered_set<int> listeners_;
  Accepted accepted_;
  Ready ready_;
  AfterPass afterPass_;
  std::thread thread_;
};

}  // namespace ostrel::fixtures