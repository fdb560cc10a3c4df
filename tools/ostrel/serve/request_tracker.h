#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/host/method_call.h>

namespace ostrel {

// Knows, from the plugin's events alone, which requests are still running. Every request that
// the plugin takes ends with exactly one final event, "onComplete" or "onError", under its key
// (a download's is the file placement's outcome), so a count per key is enough, even when
// several requests share a key.
//
// Not thread-safe: the owner serialises calls.
class RequestTracker {
 public:
  struct Ended {
    std::string key;
    bool succeeded = false;
    std::string error;  // the "error" text when not succeeded
  };

  void started(const std::string& key);
  // Undoes `started` for a request that the plugin did not take (its call was refused).
  void abandoned(const std::string& key);

  // Feeds one event; returns the request it ended, if any.
  std::optional<Ended> onEvent(const std::string& method, const std::string& key,
                               const std::string& errorText);
  // The same for a decoded event, with its arguments' "key" and "error".
  std::optional<Ended> onEvent(const host::MethodCall& event);

  std::size_t running() const { return running_; }
  // The keys under which something still runs.
  std::vector<std::string> runningKeys() const;

 private:
  void forgetOne(const std::string& key);

  std::map<std::string, std::size_t> byKey_;
  std::size_t running_ = 0;
};

}  // namespace ostrel
