/*
 * Matches the plugin's final events to running requests, several of which may share a key. started
 * appends to the key's list, so its front is the oldest; onEvent picks the request an event
 * belongs to and returns a result once that request is over. A key whose list becomes empty is
 * erased, and running_ moves with each insertion and removal.
 */
#include "request_tracker.h"

#include <algorithm>

namespace ostrel {
namespace {

bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

void RequestTracker::started(const std::string& key, Kind kind) {
  byKey_[key].push_back(Running{kind, false, false, {}});
  ++running_;
}

void RequestTracker::abandoned(const std::string& key, Kind kind) {
  auto found = byKey_.find(key);
  if (found == byKey_.end())
    return;
  auto& list = found->second;
  // Searches from the newest entry back, so the older requests under the key stay tracked.
  auto last = std::find_if(list.rbegin(), list.rend(),
                           [kind](const Running& r) { return r.kind == kind && !r.placed; });
  if (last == list.rend())
    return;
  // A reverse iterator's base lies one past its element, hence the step: for the last of three
  // entries this erases index 2.
  list.erase(std::next(last).base());
  --running_;
  if (list.empty())
    byKey_.erase(found);
}

// Which running request a final event under one key belongs to. A download whose file has been
// placed is waiting only for its completion; otherwise the oldest request takes the event.
std::vector<std::string> RequestTracker::runningKeys() const {
  std::vector<std::string> keys;
  for (const auto& entry : byKey_)
    keys.push_back(entry.first);
  return keys;
}

// With a waiting download ahead of a data request, a plain onComplete goes to the data request,
// while an error starting with "Optional(" goes to the download at the front.
RequestTracker::Running* RequestTracker::pick(std::vector<Running>& list, bool wrappedError) {
  auto placed = std::find_if(list.begin(), list.end(), [](const Running& r) { return r.placed; });
  if (placed != list.end())
    return &*placed;
  if (!wrappedError) {
    auto data = std::find_if(list.begin(), list.end(),
                             [](const Running& r) { return r.kind == Kind::data; });
    if (data != list.end())
      return &*data;
  }
  return list.empty() ? nullptr : &list.front();
}

std::optional<RequestTracker::Ended> RequestTracker::onEvent(const std::string& method,
                                                             const std::string& key,
                                                             const std::string& errorText) {
  const bool isError = method == "onError";
  if (!isError && method != "onComplete")
    return std::nullopt;
  auto found = byKey_.find(key);
  if (found == byKey_.end())
    return std::nullopt;
  auto& list = found->second;
  const bool wrappedError = isError && startsWith(errorText, "Optional(");
  const bool urlError = isError && startsWith(errorText, "Url Error ");
  Running* request = pick(list, wrappedError);
  if (request == nullptr)
    return std::nullopt;

  const bool first = !request->placed;
  if (first) {
    request->succeeded = !isError;
    request->error = isError ? errorText : std::string();
  }
  // A download normally takes two events: the first fixes the result, the second ends it. After
  // onError "disk full", the next event returns a failure with that text. Errors with either
  // prefix end it at once.
  if (request->kind == Kind::download && first && !wrappedError && !urlError) {
    request->placed = true;  // the completion follows
    return std::nullopt;
  }
  // Copied out before the erase, which invalidates request.
  Ended ended{key, request->succeeded, request->error};
  list.erase(list.begin() + (request - list.data()));
  --running_;
  if (list.empty())
    byKey_.erase(found);
  return ended;
}

}  // namespace ostrel
