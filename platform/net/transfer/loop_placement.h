#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ostrel/net/url.h>

namespace ostrel::net::detail {

// Chooses the I/O loop each transfer runs on. Connections belong to one loop's multi handle, so
// the choice decides which transfers may share one.
//
// An origin whose connections multiplex (HTTP/2), and an https origin not known yet not to (ALPN
// decides on its first connection), keeps its transfers on one loop: the loop that runs most of
// them, or when none runs, the least busy loop (the lowest index on a tie). There its requests go
// as streams over one connection (a transfer waits for a connection being set up to learn whether
// it multiplexes), and more open only beyond the streams one connection allows.
//
// Any other host (plain HTTP, HTTP/1.1 over TLS) is spread by room. Each loop opens at most
// IoLoop::kMaxConnectionsPerHost connections to one host and port, and a transfer on a loop that
// is full for its host waits there even while another loop has a connection free; placing by
// room makes the per-host limit that of all loops together. The rule: among the loops with fewer
// than `roomPerHost` transfers for the host, the one with the fewest transfers in all (the lowest
// index on a tie, so that an idle process keeps to one loop and its open connections); when every
// loop is full for the host, the one with the fewest transfers for the host, where it waits for a
// connection of that loop.
//
// Transfers are counted under the scheme, host and port of the request's URL: a redirect to
// another host, or the one connection of a plain HTTP proxy, is not followed. What a host's
// connections do is learnt from its responses (`learn`) and kept for the last kKnownHosts hosts.
//
// Threads: any thread; a mutex guards the counts. Ownership: a Seat holds its place until it is
// destroyed; the placement must outlive its seats (the shared one is never destroyed).
class LoopPlacement {
 public:
  // One transfer's place on a loop, given back when the seat is destroyed.
  class Seat {
   public:
    Seat(Seat&& other) noexcept;
    Seat& operator=(Seat&& other) noexcept;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat();

    std::size_t loop() const { return loop_; }

   private:
    friend class LoopPlacement;
    using Host = std::pair<const std::string, std::vector<std::size_t>>;
    Seat(LoopPlacement* placement, Host* host, std::size_t loop);
    void release();

    LoopPlacement* placement_;
    Host* host_;
    std::size_t loop_;
  };

  LoopPlacement(std::size_t loops, std::size_t roomPerHost);
  LoopPlacement(const LoopPlacement&) = delete;
  LoopPlacement& operator=(const LoopPlacement&) = delete;

  // The placement over the process's I/O loops, with their per-host connection limit.
  static LoopPlacement& shared();

  // "scheme://host:port" of `url`, host in lower case, the scheme's default port when none.
  static std::string hostKey(const URL& url);

  // Hosts whose way of using connections is kept.
  static constexpr std::size_t kKnownHosts = 4096;

  // A place for one more transfer to `host` (a hostKey).
  Seat take(const std::string& host);
  // A response from `host` came over a connection that multiplexes, or does not.
  void learn(const std::string& host, bool multiplexes);

 private:
  // All of them require mutex_.
  bool keepsTogether(const std::string& host) const;
  std::size_t together(const std::vector<std::size_t>& forHost) const;
  std::size_t byRoom(const std::vector<std::size_t>& forHost) const;
  void release(Seat::Host* host, std::size_t loop);

  const std::size_t roomPerHost_;
  std::mutex mutex_;
  std::vector<std::size_t> transfers_;  // per loop, of every host
  // Per host, its transfers on each loop; a host with none left is dropped.
  std::unordered_map<std::string, std::vector<std::size_t>> hosts_;
  // Per host, whether its connections multiplex, as its responses showed.
  std::unordered_map<std::string, bool> multiplexes_;
};

}  // namespace ostrel::net::detail