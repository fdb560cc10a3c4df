/*
 * Picks a loop for each transfer from counts of the transfers on each loop, overall and per host.
 * `take` chooses and counts under one lock, so that two callers cannot both act on the same old
 * counts, and returns a Seat whose end brings them down again. `learn` affects later choices
 * alone: a seated transfer stays on its loop.
 */
#include <ostrel/net/transfer/loop_placement.h>

#include <algorithm>

#include <ostrel/net/transfer/io_loop.h>

namespace ostrel::net::detail {
namespace {

int defaultPort(const std::string& scheme) {
  if (scheme == "http")
    return 80;
  if (scheme == "https")
    return 443;
  return 0;
}

}  // namespace

LoopPlacement::Seat::Seat(LoopPlacement* placement, Host* host, std::size_t loop)
    : placement_(placement), host_(host), loop_(loop) {}

LoopPlacement::Seat::Seat(Seat&& other) noexcept
    : placement_(std::exchange(other.placement_, nullptr)),
      host_(other.host_),
      loop_(other.loop_) {}

LoopPlacement::Seat& LoopPlacement::Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    release();
    placement_ = std::exchange(other.placement_, nullptr);
    host_ = other.host_;
    loop_ = other.loop_;
  }
  return *this;
}

LoopPlacement::Seat::~Seat() {
  release();
}

void LoopPlacement::Seat::release() {
  // Clearing placement_ first makes a second release, or the end of a moved-from seat, do nothing.
  // The call locks mutex_, so a seat must not be released by code that holds it.
  if (placement_)
    std::exchange(placement_, nullptr)->release(host_, loop_);
}

LoopPlacement::LoopPlacement(std::size_t loops, std::size_t roomPerHost)
    : roomPerHost_(roomPerHost), transfers_(loops, 0) {}

LoopPlacement& LoopPlacement::shared() {
  // Leaked on purpose, like the loops: seats may be released while statics are destroyed.
  static auto* const placement = new LoopPlacement(IoLoop::count(), IoLoop::kMaxConnectionsPerHost);
  return *placement;
}

std::string LoopPlacement::hostKey(const URL& url) {
  const std::string scheme = url.scheme();
  return scheme + "://" + asciiLowercase(url.host()) + ":" +
         std::to_string(url.port().value_or(defaultPort(scheme)));
}

LoopPlacement::Seat LoopPlacement::take(const std::string& host) {
  std::lock_guard lock(mutex_);
  // A new host starts with a zero per loop. The seat keeps a pointer to this entry, which stays
  // valid when the map grows and is not erased while a seat is counted in it.
  auto& entry = *hosts_.try_emplace(host, transfers_.size(), 0).first;
  const std::size_t loop = keepsTogether(host) ? together(entry.second) : byRoom(entry.second);
  ++entry.second[loop];
  ++transfers_[loop];
  return Seat(this, &entry, loop);
}

void LoopPlacement::learn(const std::string& host, bool multiplexes) {
  std::lock_guard lock(mutex_);
  auto known = multiplexes_.find(host);
  if (known != multiplexes_.end()) {
    known->second = multiplexes;
    return;
  }
  // A full table is emptied whole; a forgotten host goes by its scheme again until its next
  // response.
  if (multiplexes_.size() >= kKnownHosts)
    multiplexes_.clear();
  multiplexes_.emplace(host, multiplexes);
}

bool LoopPlacement::keepsTogether(const std::string& host) const {
  auto known = multiplexes_.find(host);
  if (known != multiplexes_.end())
    return known->second;
  return host.starts_with("https://");
}

std::size_t LoopPlacement::together(const std::vector<std::size_t>& forHost) const {
  const auto most = std::max_element(forHost.begin(), forHost.end());
  if (*most > 0)
    return static_cast<std::size_t>(most - forHost.begin());
  return static_cast<std::size_t>(std::min_element(transfers_.begin(), transfers_.end()) -
                                  transfers_.begin());
}

std::size_t LoopPlacement::byRoom(const std::vector<std::size_t>& forHost) const {
  std::size_t best = 0;
  // With room for 2, host counts {2, 1, 0} and totals {2, 5, 3}, loop 1 beats loop 0 by having
  // room, then loop 2 beats loop 1 by 3 to 5.
  auto better = [&](std::size_t a, std::size_t b) {
    const bool roomA = forHost[a] < roomPerHost_;
    const bool roomB = forHost[b] < roomPerHost_;
    if (roomA != roomB)
      return roomA;
    if (!roomA && forHost[a] != forHost[b])
      return forHost[a] < forHost[b];
    return transfers_[a] < transfers_[b];
  };
  for (std::size_t loop = 1; loop < forHost.size(); ++loop) {
    if (better(loop, best))
      best = loop;
  }
  return best;
}

void LoopPlacement::release(Seat::Host* host, std::size_t loop) {
  std::lock_guard lock(mutex_);
  --transfers_[loop];
  auto& forHost = host->second;
  --forHost[loop];
  // The last seat drops the entry, so hosts_ holds only hosts with running transfers.
  if (std::all_of(forHost.begin(), forHost.end(), [](std::size_t n) { return n == 0; }))
    hosts_.erase(hosts_.find(host->first));
}

}  // namespace ostrel::net::detail
