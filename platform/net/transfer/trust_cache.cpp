#include <ostrel/net/transfer/trust_cache.h>

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace ostrel::net::detail {

TrustCache& TrustCache::shared() {
  // Leaked on purpose, like the anchors: I/O threads may still evaluate while the process exits.
  static auto* const cache = new TrustCache(kCapacity);
  return *cache;
}

std::string TrustCache::keyOf(const ServerTrust& trust) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  // Each certificate with its length first, so that no two chains run together the same way.
  for (const auto& der : trust.certificateChain()) {
    const auto length = static_cast<std::uint64_t>(der.size());
    ok = ok && EVP_DigestUpdate(context.get(), &length, sizeof length) == 1 &&
         EVP_DigestUpdate(context.get(), der.data(), der.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(context.get(), digest.data(), &size) == 1;
  // Without a digest nothing can be told apart: a key that no other chain shares is no key.
  if (!ok)
    return {};
  return std::string(reinterpret_cast<const char*>(digest.data()), size) + trust.host();
}

bool TrustCache::accepts(const std::string& key, Clock::time_point now) {
  if (key.empty())
    return false;
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end())
    return false;
  if (found->second.validUntil <= now) {
    uses_.erase(found->second.use);
    entries_.erase(found);
    return false;
  }
  uses_.splice(uses_.begin(), uses_, found->second.use);
  ++hits_;
  return true;
}

void TrustCache::accept(const std::string& key, std::uint64_t anchors,
                        Clock::time_point validUntil) {
  if (key.empty() || capacity_ == 0)
    return;
  std::lock_guard lock(mutex_);
  if (anchors != anchors_)
    return;
  if (auto found = entries_.find(key); found != entries_.end()) {
    found->second.validUntil = validUntil;
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return;
  }
  if (entries_.size() >= capacity_) {
    entries_.erase(uses_.back());
    uses_.pop_back();
  }
  uses_.push_front(key);
  entries_.emplace(key, Entry{validUntil, uses_.begin()});
}

void TrustCache::anchorsChanged(std::uint64_t anchors) {
  std::lock_guard lock(mutex_);
  anchors_ = anchors;
  entries_.clear();
  uses_.clear();
}

std::size_t TrustCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t TrustCache::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

}  // namespace ostrel::net::detail
