#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// Knows, from the plugin's events alone, which requests are still running.
//
// A data request ends with its one "onComplete" or "onError". A download sends two final-looking
// events when its transfer succeeds: the file placement's ("onComplete", or "onError" with the
// file error's bare text) and then the task's completion (whose error text is wrapped in
// "Optional(…)"). A failed transfer or an unusable URL ("Url Error …") sends one. So a download
// has ended at a wrapped or URL error, or at the second final event.
//
// Not thread-safe: the owner serialises calls.
class RequestTracker {
 public:
  enum class Kind { data, download };

  // How a request that has ended came out: for a download, the file placement decides.
  struct Ended {
    std::string key;
    bool succeeded = false;
    std::string error;  // the first error text, when not succeeded
  };

  void started(const std::string& key, Kind kind);
  // Undoes `started` for a request that the plugin did not take (its call was refused).
  void abandoned(const std::string& key, Kind kind);

  // Feeds one event; returns the request it ended, if any.
  std::optional<Ended> onEvent(const std::string& method, const std::string& key,
                               const std::string& errorText);

  std::size_t running() const { return running_; }
  // The keys under which something still runs.
  std::vector<std::string> runningKeys() const;

 private:
  struct Running {
    Kind kind;
    bool placed = false;  // a download whose file placement has been reported
    bool succeeded = false;
    std::string error;
  };
  Running* pick(std::vector<Running>& list, bool wrappedError);

  std::map<std::string, std::vector<Running>> byKey_;
  std::size_t running_ = 0;
};

}  // namespace ostrel
