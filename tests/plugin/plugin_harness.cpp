/*
 * Drives the plugin end to end for the suites: calls go out through a Dart endpoint, and the
 * events coming back are appended to one list in arrival order. Only waitForEvent (with
 * waitForFinal on top of it) and drainArrived take events from the endpoint; eventsOf just selects
 * from that list, so a test waits first and selects afterwards. The typed field readers record a
 * non-fatal failure and return an empty value, so a test goes on past them. DiagnosticsCapture
 * points the plugin's diagnostics at a pipe and cuts what it reads into lines.
 */
#include "plugin_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/plugin/Diagnostics.h>
#include <ostrel/plugin/OstrelPlugin.h>

namespace ostrel::plugin_test {

namespace {

constexpr const char* kChannel = "ostrel_plugin";

// Null both when the arguments are not a map and when the map lacks `name`. The pointer leads into
// `event` itself, so it must not outlive it.
const host::EncodableValue* field(const host::ReceivedCall& event, const std::string& name) {
  const auto* map = std::get_if<host::EncodableMap>(&event.arguments);
  if (map == nullptr)
    return nullptr;
  auto entry = map->find(host::EncodableValue(name));
  return entry == map->end() ? nullptr : &entry->second;
}

}  // namespace

fixtures::FixtureServer::Options serverOptions(fixtures::Tls tls) {
  fixtures::FixtureServer::Options options;
  options.tls = tls;
  options.keepAliveTimeoutSeconds = 1;
  return options;
}

void onPlatformThread(const std::function<void()>& work) {
  // The queued item shares the promise and holds its own copy of `work`: after a timeout this
  // function returns while the item may still run later.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  dispatch::mainQueue().async([work, done] {
    work();
    done->set_value();
  });
  // ASSERT leaves only this function, so after a timeout the caller still continues with its next
  // statement.
  ASSERT_EQ(ran.wait_for(kDeadline), std::future_status::ready) << "platform thread stuck";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is checked before the clock, so it is tried at least once, and once more after
  // the last yield even if the deadline passed meanwhile.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::yield();
  }
  return true;
}

PluginHarness::PluginHarness(bool registered)
    : engine_(host::Engine::make()), dart_(std::make_unique<host::DartEndpoint>(engine_)) {
  // Each new harness turns diagnostics off, so a DiagnosticsCapture has to be made after the
  // harness, or its descriptor is replaced here.
  plugin::Diagnostics::setFileDescriptor(-1);
  if (registered)
    registerPlugin();
}

PluginHarness::~PluginHarness() {
  // The endpoint was made on the engine, so it goes first, before the engine shuts down.
  dart_.reset();
  engine_->shutdown();
}

void PluginHarness::registerPlugin() {
  // The item captures the shared pointer by value, which keeps the registrar alive even if the
  // wait for the platform thread times out.
  std::shared_ptr<host::PluginRegistrar> registrar = engine_->makeRegistrar();
  onPlatformThread([registrar] { plugin::OstrelPlugin::registerWithRegistrar(*registrar); });
}

host::ReplyOutcome PluginHarness::call(const std::string& method,
                                       const host::EncodableValue& arguments) {
  std::optional<host::ReplyOutcome> reply = dart_->invoke(kChannel, method, arguments, kDeadline);
  EXPECT_TRUE(reply.has_value()) << "no reply to " << method;
  return reply.value_or(host::ReplyOutcome{});
}

void PluginHarness::request(const std::string& key, const std::string& url,
                            host::EncodableMap extra) {
  // try_emplace leaves an existing entry alone, so `extra` wins over these defaults: with
  // {"method", "post"} in it the call carries "post", and "GET" is dropped.
  extra.try_emplace("key", key);
  extra.try_emplace("method", "GET");
  extra.try_emplace("url", url);
  host::ReplyOutcome reply = call("request", host::EncodableValue(extra));
  EXPECT_EQ(reply.kind, host::ReplyOutcome::Kind::success);
  // The empty map is expected for refused requests too; their failure comes separately, as an
  // "onError" event.
  EXPECT_EQ(reply.result, host::EncodableValue(host::EncodableMap{}));
}

std::optional<std::size_t> PluginHarness::waitForEvent(
    const std::function<bool(const host::ReceivedCall&)>& match,
    std::chrono::milliseconds deadline) {
  // One end time covers the whole wait, so a stream of events that do not match cannot prolong it.
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::size_t checked = 0;
  while (true) {
    // Shows `match` each recorded event exactly once, from index 0 upwards; waitForFinal counts on
    // this. The list is searched before the clock is read, so events already recorded are found
    // even with a deadline of zero.
    for (; checked < events_.size(); ++checked) {
      if (match(events_[checked]))
        return checked;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    std::optional<host::ReceivedCall> next = dart_->nextCall(left);
    if (!next)
      return std::nullopt;
    EXPECT_EQ(next->channel, kChannel);
    // Recorded before it is matched, so an event this wait passes over is still there for later
    // waits and for eventsOf.
    events_.push_back(std::move(*next));
  }
}

std::optional<std::size_t> PluginHarness::waitForFinal(const std::string& key, std::size_t from) {
  std::size_t index = 0;
  return waitForEvent([&](const host::ReceivedCall& event) {
    // `index` follows the position in events_ because the increment comes first and runs for every
    // event, whatever the other conditions give. `from` itself is included: with 3, events 0 to 2
    // are passed over and event 3 can match.
    return index++ >= from && isFinal(event) && textField(event, "key") == key;
  });
}

void PluginHarness::drainArrived() {
  while (std::optional<host::ReceivedCall> next = dart_->nextCall(0ms)) {
    events_.push_back(std::move(*next));
  }
}

std::vector<host::ReceivedCall> PluginHarness::eventsOf(const std::string& key) const {
  std::vector<host::ReceivedCall> selected;
  for (const host::ReceivedCall& event : events_) {
    // textField fails the test for any recorded event without a string "key", not just for events
    // of the key asked for.
    if (textField(event, "key") == key)
      selected.push_back(event);
  }
  return selected;
}

const host::EncodableMap& argumentsOf(const host::ReceivedCall& event) {
  // Static, so that the reference returned for a missing map stays valid after the call.
  static const host::EncodableMap kEmpty;
  const auto* map = std::get_if<host::EncodableMap>(&event.arguments);
  EXPECT_NE(map, nullptr) << event.method << " without an argument map";
  return map == nullptr ? kEmpty : *map;
}

std::string textField(const host::ReceivedCall& event, const std::string& name) {
  const host::EncodableValue* value = field(event, name);
  const auto* text = value == nullptr ? nullptr : std::get_if<std::string>(value);
  EXPECT_NE(text, nullptr) << event.method << " lacks the string " << name;
  return text == nullptr ? std::string() : *text;
}

int64_t integerField(const host::ReceivedCall& event, const std::string& name) {
  const host::EncodableValue* value = field(event, name);
  // Either integer width is accepted, but a double is not, even one with a whole value.
  const bool integer = value != nullptr && (std::holds_alternative<int32_t>(*value) ||
                                            std::holds_alternative<int64_t>(*value));
  EXPECT_TRUE(integer) << event.method << " lacks the integer " << name;
  return integer ? value->longValue() : 0;
}

double doubleField(const host::ReceivedCall& event, const std::string& name) {
  const host::EncodableValue* value = field(event, name);
  // No conversion from integers: a field holding 1 instead of 1.0 fails.
  const auto* number = value == nullptr ? nullptr : std::get_if<double>(value);
  EXPECT_NE(number, nullptr) << event.method << " lacks the double " << name;
  return number == nullptr ? 0.0 : *number;
}

// Unlike the typed readers, this records no failure for a missing field, so it can check that one
// is absent. A field present with a null value counts as there.
bool hasField(const host::ReceivedCall& event, const std::string& name) {
  return field(event, name) != nullptr;
}

bool isFinal(const host::ReceivedCall& event) {
  return event.method == "onComplete" || event.method == "onError";
}

// Joins in list order without looking at keys, so pass the events of one request, as eventsOf
// gives them; otherwise several bodies run together.
std::string joinedData(const std::vector<host::ReceivedCall>& events) {
  std::string joined;
  for (const host::ReceivedCall& event : events) {
    if (event.method != "onData")
      continue;
    const host::EncodableValue* value = field(event, "data");
    const auto* bytes = value == nullptr ? nullptr : std::get_if<std::vector<uint8_t>>(value);
    EXPECT_NE(bytes, nullptr) << "onData without Uint8List data";
    if (bytes != nullptr)
      joined.append(bytes->begin(), bytes->end());
  }
  return joined;
}

std::vector<std::string> methodsOf(const std::vector<host::ReceivedCall>& events) {
  std::vector<std::string> methods;
  for (const host::ReceivedCall& event : events)
    methods.push_back(event.method);
  return methods;
}

DiagnosticsCapture::DiagnosticsCapture() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    // Both ends stay -1, so the plugin's descriptor is left as it was and the destructor has
    // nothing to close.
    return;
  }
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
  plugin::Diagnostics::setFileDescriptor(writeEnd_);
}

DiagnosticsCapture::~DiagnosticsCapture() {
  // Taken away from the plugin before the close, since the system may give a closed descriptor
  // number to another file.
  plugin::Diagnostics::setFileDescriptor(-1);
  if (writeEnd_ >= 0)
    ::close(writeEnd_);
  if (readEnd_ >= 0)
    ::close(readEnd_);
}

std::optional<std::vector<std::string>> DiagnosticsCapture::linesThrough(const std::string& line) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  // Looks through the lines kept from earlier calls as well, so a line that was already read is
  // found without waiting.
  auto seen = [&] {
    for (const std::string& each : lines_) {
      if (each == line)
        return true;
    }
    return false;
  };
  while (!seen()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    // The pipe is in blocking mode, so read is called only once poll reports something; otherwise
    // it could outlast the deadline.
    pollfd readable{readEnd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
    if (n <= 0)
      return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
    // A read may end in the middle of a line: "ab\ncd" yields the line "ab", and "cd" stays in
    // pending_ until its newline arrives. Lines that follow the wanted one in the same read are
    // kept and returned too.
    for (std::size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, newline));
      pending_.erase(0, newline + 1);
    }
  }
  return lines_;
}

}  // namespace ostrel::plugin_test
