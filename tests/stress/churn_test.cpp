// The plugin under churn: ten thousand requests sent over the channel as a Dart caller sends
// them, up to 200 at once, keys reused so that requests replace one another, random cancels and
// downloads among them, against a server that resets, truncates, breaks its chunked encoding and
// stalls. Every request must end with exactly one final event, and the process must be left as
// it was: registries empty, no more descriptors, temporary files or threads than before.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include <ostrel/host/dart_endpoint.h>
#include <ostrel/host/engine.h>
#include <ostrel/plugin/Diagnostics.h>
#include <ostrel/plugin/OstrelPlugin.h>
#include <ostrel/plugin/OstrelPluginImpl.h>
#include <ostrel/testserver/temp_directory.h>
#include "fault_server.h"
#include "fixtures/reading.h"
#include "plugin_harness.h"
#include "process_census.h"

namespace ostrel::stress {
namespace {

using namespace std::chrono_literals;
using plugin_test::eventually;

constexpr std::size_t kRequests = 10000;
constexpr std::size_t kMostInFlight = 200;
// About one request in ten picks a key that one still running holds, and so replaces it.
constexpr std::size_t kDataKeys = 1500;
constexpr std::size_t kDownloadKeys = 500;
constexpr int kCancelPercent = 8;
constexpr int kPostPercent = 20;
constexpr double kStallTimeoutSeconds = 0.5;
constexpr auto kEventDeadline = 10s;
constexpr int kCancelled = -999;

// One kind of request: its route on the fault server, its body sizes, whether it is a download,
// how often it is sent, and how it may end besides being cancelled: `failures` empty means it
// must not fail, otherwise it must fail with one of these codes.
struct Route {
  const char* path;
  std::size_t smallest;
  std::size_t largest;
  bool download;
  bool stalls;
  unsigned weight;
  std::vector<int> failures;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> all = {
      {"/ok/", 0, 64 << 10, false, false, 30, {}},
      {"/chunked/", 1, 64 << 10, false, false, 10, {}},
      {"/missing/", 0, 0, false, false, 3, {}},
      {"/reset/", 2, 128 << 10, false, false, 8, {-1005}},
      {"/truncate/", 2, 128 << 10, false, false, 8, {-1005}},
      {"/badchunk/", 1, 8 << 10, false, false, 8, {-1005, -1017}},
      {"/stall/", 2, 64 << 10, false, true, 3, {-1001}},
      {"/ok/", 1, 512 << 10, true, false, 15, {}},
      {"/reset/", 2, 256 << 10, true, false, 5, {-1005}},
      {"/truncate/", 2, 256 << 10, true, false, 5, {-1005}},
      {"/stall/", 2, 64 << 10, true, true, 3, {-1001}},
  };
  return all;
}

// The first route that never fails, of data requests or of downloads.
const Route& firstRoute(bool download) {
  return *std::find_if(routes().begin(), routes().end(), [download](const Route& route) {
    return route.download == download && route.failures.empty();
  });
}

// A request as sent, and whether an "onError" has named it.
struct Sent {
  std::string key;
  const Route* route;
  std::size_t size;
  bool failed = false;
};

// Replies arrive on the platform thread, possibly after a failed test has given up on them.
struct ReplyCounts {
  std::atomic<std::size_t> awaited{0};
  std::atomic<std::size_t> arrived{0};
  std::atomic<std::size_t> unexpected{0};
};

// The number after `label` in `text`, or nullopt.
std::optional<long long> numberAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  const char* start = text.c_str() + at + label.size();
  const long long value = std::strtoll(start, &end, 10);
  if (end == start)
    return std::nullopt;
  return value;
}

std::size_t registeredTasks() {
  std::size_t count = 0;
  plugin::OstrelPluginImpl::taskQueue().sync(
      [&] { count += plugin::OstrelPluginImpl::taskList().size(); });
  plugin::OstrelPluginImpl::taskDownQueue().sync(
      [&] { count += plugin::OstrelPluginImpl::taskDownList().size(); });
  return count;
}

uint64_t chosenSeed() {
  if (const char* given = std::getenv("OSTREL_STRESS_SEED"))
    return std::strtoull(given, nullptr, 10);
  return std::random_device()();
}

// The Dart side of the churn, on an engine of its own with the plugin registered: sends the calls
// and keeps the books on every event that comes back. Test thread only.
class Churn {
 public:
  Churn(const FaultServer& server, uint64_t seed, std::string saveDirectory)
      : server_(server),
        engine_(host::Engine::make()),
        dart_(std::make_unique<host::DartEndpoint>(engine_)),
        random_(seed),
        saveDirectory_(std::move(saveDirectory)) {
    plugin::Diagnostics::setFileDescriptor(-1);
    std::shared_ptr<host::PluginRegistrar> registrar = engine_->makeRegistrar();
    plugin_test::onPlatformThread(
        [registrar] { plugin::OstrelPlugin::registerWithRegistrar(*registrar); });
  }

  ~Churn() {
    dart_.reset();
    engine_->shutdown();
  }

  std::size_t sent() const { return sent_.size(); }
  std::size_t inFlight() const { return sent_.size() - finals_; }
  std::size_t repliesPending() const { return replies_->awaited - replies_->arrived; }
  std::size_t unexpectedReplies() const { return replies_->unexpected; }

  bool roll(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }

  // Sends a request on `route` under a key of its kind.
  void start(const Route& route) {
    const std::size_t index = sent_.size();
    const std::size_t size = std::uniform_int_distribution(route.smallest, route.largest)(random_);
    const std::size_t pool = route.download ? kDownloadKeys : kDataKeys;
    const std::string key =
        (route.download ? "file-" : "data-") +
        std::to_string(std::uniform_int_distribution(size_t{0}, pool - 1)(random_));
    host::EncodableMap arguments{
        {"key", key},
        {"method", "GET"},
        {"url", server_.url(route.path + std::to_string(size) + "?n=" + std::to_string(index))}};
    if (route.download)
      arguments.emplace("savePath", savePath(index));
    if (route.stalls)
      arguments.emplace("connectTimeout", kStallTimeoutSeconds);
    if (!route.download && route.failures.empty() && roll(kPostPercent)) {
      arguments.insert_or_assign("method", "POST");
      arguments.emplace("body", std::vector<uint8_t>(size % 4096, 'p'));
    }
    sent_.push_back(Sent{key, &route, size});
    ++started_[key];
    call("request", std::move(arguments), host::EncodableValue(host::EncodableMap{}));
  }

  // Sends a request on a route picked by weight.
  void startAny() {
    std::vector<unsigned> weights;
    for (const Route& route : routes())
      weights.push_back(route.weight);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    start(routes()[pick(random_)]);
  }

  // Sends "cancel" for the key of one of the latest requests, running or not.
  void cancelRecent() {
    const std::size_t recent = std::min(sent_.size(), kMostInFlight);
    const std::size_t back = std::uniform_int_distribution(size_t{1}, recent)(random_);
    const std::string& key = sent_[sent_.size() - back].key;
    ++cancels_;
    call("cancel", host::EncodableMap{{"key", key}},
         host::EncodableValue(host::EncodableMap{{"error", "cancelled"}}));
  }

  // Takes in the next event, waiting for it until `deadline`; false when none came.
  bool takeEvent(std::chrono::milliseconds deadline) {
    std::optional<host::ReceivedCall> event = dart_->nextCall(deadline);
    if (!event)
      return false;
    account(*event);
    return true;
  }

  // Once every request has had its final event: each key had as many final events as requests,
  // and each request that had to fail did.
  void checkEveryRequestEnded() const {
    for (const auto& [key, count] : started_)
      EXPECT_EQ(ended(key), count) << "final events under " << key;
    for (std::size_t i = 0; i < sent_.size(); ++i) {
      EXPECT_TRUE(sent_[i].failed || sent_[i].route->failures.empty())
          << "request " << i << " on " << sent_[i].route->path << " did not fail";
    }
  }

  // Each download that completed left its file, the server's bytes, at its save path, and no
  // other file is there.
  void checkSavedFiles() const {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(saveDirectory_)) {
      ++files;
      const std::size_t index = std::stoul(entry.path().stem().string());
      ASSERT_LT(index, sent_.size()) << entry.path();
      const Sent& download = sent_[index];
      EXPECT_TRUE(download.route->download && !download.failed) << entry.path();
      EXPECT_TRUE(fixtures::fileContents(entry.path()) == FaultServer::body(download.size))
          << entry.path();
    }
    EXPECT_EQ(files, downloadsCompleted_);
  }

  std::string summary() const {
    std::string text = std::to_string(sent_.size()) + " requests and " + std::to_string(cancels_) +
                       " cancels: " + std::to_string(completed_) + " completed (" +
                       std::to_string(downloadsCompleted_) + " downloads), errors by code:";
    for (const auto& [code, count] : errorCodes_)
      text += " " + std::to_string(code) + " x" + std::to_string(count);
    return text;
  }

 private:
  std::string savePath(std::size_t index) const {
    return saveDirectory_ + "/" + std::to_string(index) + ".bin";
  }

  std::size_t ended(const std::string& key) const {
    auto found = ended_.find(key);
    return found == ended_.end() ? 0 : found->second;
  }

  void call(const std::string& method, host::EncodableMap arguments,
            host::EncodableValue expected) {
    ++replies_->awaited;
    dart_->invokeAsync(
        plugin::OstrelPlugin::kChannelName, method, host::EncodableValue(std::move(arguments)),
        [replies = replies_, expected](host::ReplyOutcome outcome) {
          if (outcome.kind != host::ReplyOutcome::Kind::success || outcome.result != expected)
            ++replies->unexpected;
          ++replies->arrived;
        });
  }

  void account(const host::ReceivedCall& event) {
    const std::string key = plugin_test::textField(event, "key");
    const std::size_t running = started_[key] - ended(key);
    if (running == 0) {
      ADD_FAILURE() << event.method << " under " << key << " while no request runs under it";
      return;
    }
    if (!plugin_test::isFinal(event))
      return;
    ++ended_[key];
    ++finals_;
    if (event.method == "onError") {
      accountError(key, plugin_test::textField(event, "error"));
      return;
    }
    ++completed_;
    if (key.starts_with("file-"))
      ++downloadsCompleted_;
  }

  // An error names its request by the URL's "n"; it must be one sent under this key that has not
  // failed before, and the code one its route may end with.
  void accountError(const std::string& key, const std::string& text) {
    const std::optional<long long> index = numberAfter(text, "?n=");
    const std::optional<long long> code = numberAfter(text, "Code=");
    if (!index || !code || *index < 0 || static_cast<std::size_t>(*index) >= sent_.size()) {
      ADD_FAILURE() << "an error that names no request under " << key << ": " << text;
      return;
    }
    ++errorCodes_[static_cast<int>(*code)];
    Sent& request = sent_[static_cast<std::size_t>(*index)];
    EXPECT_EQ(request.key, key) << text;
    EXPECT_FALSE(request.failed) << "a second error for request " << *index << ": " << text;
    request.failed = true;
    const std::vector<int>& allowed = request.route->failures;
    EXPECT_TRUE(*code == kCancelled ||
                std::find(allowed.begin(), allowed.end(), *code) != allowed.end())
        << request.route->path << " failed with " << text;
  }

  const FaultServer& server_;
  std::shared_ptr<host::Engine> engine_;
  std::unique_ptr<host::DartEndpoint> dart_;
  std::mt19937_64 random_;
  std::string saveDirectory_;
  std::vector<Sent> sent_;
  std::unordered_map<std::string, std::size_t> started_;
  std::unordered_map<std::string, std::size_t> ended_;
  std::size_t finals_ = 0;
  std::size_t cancels_ = 0;
  std::size_t completed_ = 0;
  std::size_t downloadsCompleted_ = 0;
  std::map<int, std::size_t> errorCodes_;
  std::shared_ptr<ReplyCounts> replies_ = std::make_shared<ReplyCounts>();
};

TEST(Churn, EveryRequestEndsOnceAndNothingIsLeftBehind) {
  // Downloads keep their temporary files in $TMPDIR: a directory of this test's own, set before
  // the platform starts its threads, lets them be counted.
  fixtures::TempDirectory scratch;
  ASSERT_EQ(::setenv("TMPDIR", scratch.path().c_str(), 1), 0);
  const std::string saves = scratch.file("saved");
  std::filesystem::create_directory(saves);

  const uint64_t seed = chosenSeed();
  std::printf("churn seed %llu (OSTREL_STRESS_SEED=%llu sends the same calls again)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));

  FaultServer server;
  Churn churn(server, seed, saves);

  // The platform's threads, loops and queues start on first use: one data request and one
  // download, each to its end, before the baseline is taken.
  for (bool download : {false, true}) {
    churn.start(firstRoute(download));
    ASSERT_TRUE(churn.takeEvent(kEventDeadline));
    while (churn.inFlight() > 0)
      ASSERT_TRUE(churn.takeEvent(kEventDeadline));
  }
  ASSERT_TRUE(eventually([] { return registeredTasks() == 0; }));
  ASSERT_TRUE(eventually([&] { return entriesStartingWith(scratch.path(), "ostrel-") == 0; }));
  const std::size_t descriptors = openDescriptors();
  const std::size_t threads = runningThreads();

  const auto began = std::chrono::steady_clock::now();
  std::size_t mostThreads = threads;
  while (churn.sent() < kRequests) {
    while (churn.inFlight() >= kMostInFlight) {
      ASSERT_TRUE(churn.takeEvent(kEventDeadline))
          << "no event for 10 s with " << churn.inFlight() << " requests running";
    }
    while (churn.takeEvent(0ms)) {
    }
    if (churn.roll(kCancelPercent)) {
      churn.cancelRecent();
    } else {
      churn.startAny();
    }
    if (churn.sent() % 256 == 0)
      mostThreads = std::max(mostThreads, runningThreads());
  }
  while (churn.inFlight() > 0) {
    ASSERT_TRUE(churn.takeEvent(kEventDeadline))
        << "no event for 10 s with " << churn.inFlight() << " requests running";
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%s; %.1f s, threads %zu at most (%zu before)\n", churn.summary().c_str(), seconds,
              mostThreads, threads);

  churn.checkEveryRequestEnded();
  EXPECT_TRUE(eventually([&] { return churn.repliesPending() == 0; }))
      << churn.repliesPending() << " calls never answered";
  EXPECT_EQ(churn.unexpectedReplies(), 0u);
  EXPECT_TRUE(eventually([] { return registeredTasks() == 0; }))
      << registeredTasks() << " tasks still registered";
  EXPECT_TRUE(eventually([&] { return entriesStartingWith(scratch.path(), "ostrel-") == 0; }))
      << entriesStartingWith(scratch.path(), "ostrel-") << " temporary files left";
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
      << openDescriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_TRUE(eventually([&] { return runningThreads() <= threads; }))
      << runningThreads() << " threads, " << threads << " before";
  churn.checkSavedFiles();
  // Nothing more may come once every request has ended.
  while (churn.takeEvent(0ms)) {
  }
}

}  // namespace
}  // namespace ostrel::stress