/*
 * Counts the running requests under each key: started adds one, and a final event or abandoned
 * takes one off through forgetOne, which keeps the total equal to the sum of the counts.
 */
#include "serve/request_tracker.h"

#include <ostrel/plugin/ChannelProtocol.h>
#include "embedding/call_fields.h"

namespace ostrel {

namespace protocol = plugin::protocol;

void RequestTracker::started(const std::string& key) {
  ++byKey_[key];
  ++running_;
}

void RequestTracker::abandoned(const std::string& key) {
  forgetOne(key);
}

void RequestTracker::forgetOne(const std::string& key) {
  auto found = byKey_.find(key);
  if (found == byKey_.end())
    return;
  // A count of zero is erased, so presence in byKey_ means that something still runs; onEvent and
  // runningKeys rely on this.
  if (--found->second == 0)
    byKey_.erase(found);
  --running_;
}

std::optional<RequestTracker::Ended> RequestTracker::onEvent(const std::string& method,
                                                             const std::string& key,
                                                             const std::string& errorText) {
  const bool failed = method == protocol::kOnError;
  if ((!failed && method != protocol::kOnComplete) || !byKey_.contains(key))
    return std::nullopt;
  // Two requests started under "a" need two final events: the first leaves running_ at 1 and the
  // key listed.
  forgetOne(key);
  return Ended{key, !failed, failed ? errorText : std::string()};
}

std::optional<RequestTracker::Ended> RequestTracker::onEvent(const host::MethodCall& event) {
  return onEvent(event.method(), textOf(event.arguments(), protocol::arg::kKey),
                 textOf(event.arguments(), protocol::arg::kError));
}

std::vector<std::string> RequestTracker::runningKeys() const {
  std::vector<std::string> keys;
  for (const auto& entry : byKey_)
    keys.push_back(entry.first);
  return keys;
}

}  // namespace ostrel
