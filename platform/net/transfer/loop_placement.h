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

// Chooses the I/O loop each transfer runs on, so that a host's transfers go where that host has
// room. Each loop opens at most IoLoop::kMaxConnectionsPerHost connections to one host and port,
// and a transfer on a loop that is full for its host waits there even while another loop has a
// connection free; placing by room makes the per-host limit that of all loops together.
//
// The rule: among the loops with fewer than `roomPerHost` transfers for the host, the one with
// the fewest transfers in all (the lowest index on a tie, so that an idle process keeps to one
// loop and its open connections); when every loop is full for the host, the one with the fewest
// transfers for the host, where it waits for a connection of that loop.
//
// Transfers are counted under the scheme, host and port of the request's URL: a redirect to
// another host, or the one connection of a plain HTTP proxy, is not followed.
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

  // A place for one more transfer to `host` (a hostKey).
  Seat take(const std::string& host);

 private:
  std::size_t choose(const std::vector<std::size_t>& forHost) const;  // requires mutex_
  void release(Seat::Host* host, std::size_t loop);

  const std::size_t roomPerHost_;
  std::mutex mutex_;
  std::vector<std::size_t> transfers_;  // per loop, of every host
  // Per host, its transfers on each loop; a host with none left is dropped.
  std::unordered_map<std::string, std::vector<std::size_t>> hosts_;
};

}  // namespace ostrel::net::detail