#include "OutboundEvents.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/dispatch/serial_queue.h>
#include <ostrel/host/method_channel.h>
#include "OstrelPluginImpl.h"

namespace ostrel::plugin {

namespace arg = protocol::arg;

void deliverEvent(const std::string& name, host::EncodableMap arguments) {
  const std::shared_ptr<host::MethodChannel>& channel = OstrelPluginImpl::channel();
  if (!channel)
    return;
  channel->invokeMethod(name, host::EncodableValue(std::move(arguments)));
}

namespace {

// The body bytes of events on their way to the platform thread.
class PendingBody {
 public:
  // Counts `bytes` in, first waiting for room unless on the platform thread or on an I/O loop
  // running a task's last callbacks (SerialQueue::asyncOrRunHere), which must never wait.
  void add(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (mayWait() && pending_ > 0 && pending_ + bytes > kPendingBodyLimit) {
      ++waiting_;
      room_.wait(lock, [&] { return pending_ == 0 || pending_ + bytes <= kPendingBodyLimit; });
      --waiting_;
    }
    pending_ += bytes;
  }
  // Platform thread: `bytes` were delivered.
  void remove(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    pending_ -= bytes;
    if (waiting_ > 0)
      room_.notify_all();
  }
  static bool mayWait() {
    return !dispatch::isPlatformThread() && !dispatch::SerialQueue::runningForPoster();
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t pending_ = 0;
  std::size_t waiting_ = 0;
};

PendingBody& pendingBody() {
  // Leaked on purpose: events may still be posted while statics are destroyed.
  static auto* pending = new PendingBody();
  return *pending;
}

std::size_t bodyBytesOf(const host::EncodableMap& arguments) {
  const auto found = arguments.find(host::EncodableValue(arg::kData));
  if (found == arguments.end())
    return 0;
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&found->second);
  return bytes ? bytes->size() : 0;
}

}  // namespace

void postEvent(std::string name, host::EncodableMap arguments) {
  const std::size_t body = bodyBytesOf(arguments);
  if (body > 0)
    pendingBody().add(body);
  dispatch::mainQueue().async(
      [name = std::move(name), arguments = std::move(arguments), body]() mutable {
        deliverEvent(name, std::move(arguments));
        if (body > 0)
          pendingBody().remove(body);
      });
}

std::size_t postersWaitingForBody() {
  return pendingBody().waiting();
}

host::EncodableMap responseArguments(const std::string& key, const net::URLResponse& response,
                                     int64_t total) {
  host::EncodableMap arguments{{arg::kKey, key}, {arg::kTotal, total}};
  if (const auto* http = dynamic_cast<const net::HTTPURLResponse*>(&response)) {
    host::EncodableMap header;
    for (const auto& [name, value] : http->allHeaderFields())
      header[name] = value;
    arguments[arg::kStatusCode] = int64_t{http->statusCode()};
    arguments[arg::kHeader] = std::move(header);
  }
  return arguments;
}

host::EncodableMap dataArguments(const std::string& key, int64_t total,
                                 std::vector<uint8_t> chunk) {
  // Not an initializer list: that would copy the chunk, and every body byte passes here.
  host::EncodableMap arguments{{arg::kKey, key}, {arg::kTotal, total}};
  arguments.emplace(arg::kData, std::move(chunk));
  return arguments;
}

host::EncodableMap downloadArguments(const std::string& key, int64_t loaded, int64_t total) {
  return {{arg::kKey, key},
          {arg::kLoaded, static_cast<double>(loaded)},
          {arg::kTotal, static_cast<double>(total)}};
}

host::EncodableMap completeArguments(const std::string& key) {
  return {{arg::kKey, key}};
}

host::EncodableMap errorArguments(const std::string& key, std::string error) {
  return {{arg::kKey, key}, {arg::kError, std::move(error)}};
}

}  // namespace ostrel::plugin
