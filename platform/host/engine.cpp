#include <ostrel/host/engine.h>

#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ostrel/dispatch/main_queue.h>

namespace ostrel::host {
namespace {

// Runs `work` on the platform thread: at once when already there (keeping the caller's order
// with its own earlier sends), otherwise posted behind everything queued so far. Only a post
// wraps it in a work item: every body chunk is sent on the platform thread, and calls through.
template <class Work>
void onPlatformThread(Work work) {
  if (dispatch::isPlatformThread()) {
    work();
  } else {
    dispatch::mainQueue().async(std::move(work));
  }
}

// Returns once everything posted to the platform thread before the call has run. On the
// platform thread nothing else runs alongside the caller, so there is nothing to wait for.
void drainPlatformThread() {
  if (dispatch::isPlatformThread())
    return;
  // Shared with the work item: the waiter may wake and return while set_value is still winding up.
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  dispatch::mainQueue().async([drained] { drained->set_value(); });
  done.wait();
}

// Callbacks are held by shared_ptr so that a delivery takes a reference instead of copying the
// callback and everything it captured.
template <class Callback>
using Shared = std::shared_ptr<const Callback>;

// The engine's message router: host handlers by channel for messages from Dart, and the Dart
// receiver for messages from the host. It is what plugins hold as their messenger, so it can
// outlive the engine; once stopped it delivers nothing in either direction.
//
// Threads: the state is guarded by one mutex and may be changed from any thread; handlers,
// the receiver and reply callbacks are only called on the platform thread, never under the lock.
class Router : public BinaryMessenger, public std::enable_shared_from_this<Router> {
 public:
  void send(const std::string& channel, EncodedMessage message, BinaryReply reply) override {
    onPlatformThread([self = shared_from_this(), channel, message = std::move(message),
                      reply = std::move(reply)]() mutable {
      self->deliverToDart(channel, std::move(message), std::move(reply));
    });
  }

  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    Shared<BinaryMessageHandler> previous;  // destroyed outside the lock: it may own anything
    std::lock_guard lock(mutex_);
    if (stopped_)
      return;
    auto found = handlers_.find(channel);
    if (found != handlers_.end())
      previous = std::move(found->second);
    if (handler) {
      handlers_[channel] = std::make_shared<const BinaryMessageHandler>(std::move(handler));
    } else if (found != handlers_.end()) {
      handlers_.erase(found);
    }
  }

  void sendFromDart(const std::string& channel, ByteBuffer message, BinaryReply onReply) {
    dispatch::mainQueue().async([self = shared_from_this(), channel, message = std::move(message),
                                 onReply = std::move(onReply)]() mutable {
      self->deliverToHost(channel, std::move(message), std::move(onReply));
    });
  }

  void setReceiver(Engine::DartReceiver receiver) {
    Shared<Engine::DartReceiver> previous;
    std::lock_guard lock(mutex_);
    if (stopped_)
      return;
    previous = std::exchange(
        receiver_,
        receiver ? std::make_shared<const Engine::DartReceiver>(std::move(receiver)) : nullptr);
  }

  void stop() {
    std::unordered_map<std::string, Shared<BinaryMessageHandler>> handlers;
    Shared<Engine::DartReceiver> receiver;
    std::lock_guard lock(mutex_);
    stopped_ = true;
    handlers.swap(handlers_);
    receiver.swap(receiver_);
  }

 private:
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // A reply callback that runs `reply` on the platform thread, unless the engine stopped first.
  BinaryReply onPlatformThreadWhileRunning(BinaryReply reply) {
    if (!reply)
      return nullptr;
    return [weak = weak_from_this(), reply = std::move(reply)](ByteBuffer answer) {
      onPlatformThread([weak, reply, answer = std::move(answer)]() mutable {
        auto self = weak.lock();
        if (self && !self->stopped())
          reply(std::move(answer));
      });
    };
  }

  void deliverToHost(const std::string& channel, ByteBuffer message, BinaryReply onReply) {
    Shared<BinaryMessageHandler> handler;
    {
      std::lock_guard lock(mutex_);
      if (stopped_)
        return;
      if (auto found = handlers_.find(channel); found != handlers_.end())
        handler = found->second;
    }
    if (!handler) {
      if (onReply)
        onReply({});
      return;
    }
    (*handler)(std::move(message), onPlatformThreadWhileRunning(std::move(onReply)));
  }

  void deliverToDart(const std::string& channel, EncodedMessage message, BinaryReply reply) {
    Shared<Engine::DartReceiver> receiver;
    {
      std::lock_guard lock(mutex_);
      if (stopped_)
        return;
      receiver = receiver_;
    }
    if (!receiver) {
      if (reply)
        reply({});
      return;
    }
    (*receiver)(channel, std::move(message), onPlatformThreadWhileRunning(std::move(reply)));
  }

  std::mutex mutex_;
  bool stopped_ = false;
  std::unordered_map<std::string, Shared<BinaryMessageHandler>> handlers_;
  Shared<Engine::DartReceiver> receiver_;
};

class EngineImpl : public Engine {
 public:
  EngineImpl() : router_(std::make_shared<Router>()) {}
  ~EngineImpl() override { shutdown(); }

  std::shared_ptr<BinaryMessenger> messenger() const override { return router_; }

  std::shared_ptr<PluginRegistrar> makeRegistrar() override {
    auto registrar = std::make_shared<PluginRegistrar>(router_);
    std::lock_guard lock(mutex_);
    registrars_.push_back(registrar);
    return registrar;
  }

  void sendFromDart(const std::string& channel, ByteBuffer message, BinaryReply onReply) override {
    router_->sendFromDart(channel, std::move(message), std::move(onReply));
  }

  void setDartReceiver(DartReceiver receiver) override {
    router_->setReceiver(std::move(receiver));
    drainPlatformThread();
  }

  void shutdown() override {
    router_->stop();
    drainPlatformThread();
  }

 private:
  std::shared_ptr<Router> router_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<PluginRegistrar>> registrars_;
};

}  // namespace

std::shared_ptr<Engine> Engine::make() {
  return std::make_shared<EngineImpl>();
}

}  // namespace ostrel::host