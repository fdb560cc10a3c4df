#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/host/dart_endpoint.h>
#include <ostrel/host/encodable_value.h>
#include <ostrel/host/engine.h>
#include <ostrel/host/reply.h>
#include <ostrel/testserver/fixture_server.h>

namespace ostrel::plugin_test {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDeadline = 10s;

// Runs `work` on the platform thread and waits for it; fails the test when it does not run by
// the deadline.
void onPlatformThread(const std::function<void()>& work);

// Waits until `condition` holds, checking it again and again; false when the deadline passes.
// For states no event announces, such as a task that is gone once its session let it go.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = kDeadline);

// Fixture server options for these suites: a kept-alive connection idles out after a second,
// which is also when an answer without a length ends (the server closes the connection then).
fixtures::FixtureServer::Options serverOptions(fixtures::Tls tls = fixtures::Tls::none);

// One engine with the plugin registered on it, and its Dart side: method calls go out through
// the real codec and messenger, and every event that comes back is kept in arrival order.
class PluginHarness {
 public:
  // Registers the plugin on a new engine unless `registered` is false.
  explicit PluginHarness(bool registered = true);
  ~PluginHarness();

  // Registers the plugin (again) on this engine, on the platform thread.
  void registerPlugin();

  // Sends a method call and returns its reply; fails the test when none comes by the deadline.
  host::ReplyOutcome call(const std::string& method, const host::EncodableValue& arguments);
  // Sends "request" with "key", "method" "GET", "url" and `extra`, and checks that the reply is
  // the empty map.
  void request(const std::string& key, const std::string& url, host::EncodableMap extra = {});

  // The events received so far, and more as they come, until one matches; its index in
  // events(), or nullopt when the deadline passes first.
  std::optional<std::size_t> waitForEvent(
      const std::function<bool(const host::ReceivedCall&)>& match,
      std::chrono::milliseconds deadline = kDeadline);
  // Waits for the final event ("onComplete" or "onError") of `key` after event `from`.
  std::optional<std::size_t> waitForFinal(const std::string& key, std::size_t from = 0);
  // Takes in the events already delivered without waiting.
  void drainArrived();

  const std::vector<host::ReceivedCall>& events() const { return events_; }
  // The events of `key`, in order.
  std::vector<host::ReceivedCall> eventsOf(const std::string& key) const;

 private:
  std::shared_ptr<host::Engine> engine_;
  std::unique_ptr<host::DartEndpoint> dart_;
  std::vector<host::ReceivedCall> events_;
};

// Reading event arguments; each fails the test (and yields an empty value) when the field is
// missing or of another kind.
const host::EncodableMap& argumentsOf(const host::ReceivedCall& event);
std::string textField(const host::ReceivedCall& event, const std::string& name);
int64_t integerField(const host::ReceivedCall& event, const std::string& name);
double doubleField(const host::ReceivedCall& event, const std::string& name);
bool hasField(const host::ReceivedCall& event, const std::string& name);
bool isFinal(const host::ReceivedCall& event);
// The bytes of all "onData" events among `events`, joined.
std::string joinedData(const std::vector<host::ReceivedCall>& events);
// The names of `events`, in order.
std::vector<std::string> methodsOf(const std::vector<host::ReceivedCall>& events);

// Collects the plugin's diagnostic lines through a pipe while it lives; lines go nowhere again
// afterwards.
class DiagnosticsCapture {
 public:
  DiagnosticsCapture();
  ~DiagnosticsCapture();
  DiagnosticsCapture(const DiagnosticsCapture&) = delete;
  DiagnosticsCapture& operator=(const DiagnosticsCapture&) = delete;

  // Reads until `line` has been read whole; every line read so far, or nullopt when the
  // deadline passes first.
  std::optional<std::vector<std::string>> linesThrough(const std::string& line);

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::plugin_test