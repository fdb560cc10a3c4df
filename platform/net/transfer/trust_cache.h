#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include <ostrel/net/trust.h>

namespace ostrel::net::detail {

// The trust evaluations that passed, so that a chain is evaluated once per host and set of
// anchors rather than before every request: an evaluation depends only on the chain, the host
// name, the anchors and the time. An entry holds for as long as every certificate of the
// verified chain (anchor included) is valid and the anchors stay as they were; a refusal is never
// kept, so a chain that fails is evaluated, and refused, every time.
//
// Bounded: beyond `capacity` entries the one used least recently goes.
//
// Threads: any thread; a mutex guards the entries. The shared cache lives as long as the process.
class TrustCache {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::size_t kCapacity = 1024;

  explicit TrustCache(std::size_t capacity) : capacity_(capacity) {}
  TrustCache(const TrustCache&) = delete;
  TrustCache& operator=(const TrustCache&) = delete;

  // The cache evaluate() keeps.
  static TrustCache& shared();

  // What an entry is kept under: a SHA-256 digest of the chain as presented, and the host.
  static std::string keyOf(const ServerTrust& trust);

  // Whether an evaluation of `key` passed under the current anchors and is still valid at `now`.
  bool accepts(const std::string& key, Clock::time_point now);
  // Keeps a passed evaluation of `key`, made under anchors of generation `anchors`, until
  // `validUntil`; one made under anchors that have changed since is not kept.
  void accept(const std::string& key, std::uint64_t anchors, Clock::time_point validUntil);
  // The anchors changed, to generation `anchors`: every entry goes.
  void anchorsChanged(std::uint64_t anchors);

  std::size_t size() const;
  // How many times `accepts` said yes: evaluations saved.
  std::uint64_t hits() const;

 private:
  struct Entry {
    Clock::time_point validUntil;
    std::list<std::string>::iterator use;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t anchors_ = 0;
  std::uint64_t hits_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // most recent first
};

}  // namespace ostrel::net::detail
