#include <ostrel/host/dart_endpoint.h>

#include <cstdio>
#include <utility>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/host/standard_codec.h>

namespace ostrel::host {
namespace {

// The Dart side has no handlers of its own: a host message that wants an answer gets
// "not implemented", as it would from a Dart channel nobody listens on.
void answerNotImplemented(const BinaryReply& reply) {
  if (reply)
    reply({});
}

// A reply envelope that does not decode is reported as an error outcome rather than lost, so a
// caller waiting on it learns what went wrong.
ReplyOutcome outcomeOf(const ByteBuffer& envelope) {
  auto decoded = StandardMethodCodec::decodeReply(envelope);
  if (auto* outcome = std::get_if<ReplyOutcome>(&decoded))
    return std::move(*outcome);
  ReplyOutcome malformed;
  malformed.kind = ReplyOutcome::Kind::error;
  malformed.errorCode = "malformed_reply";
  malformed.errorMessage = std::get<CodecError>(decoded).describe();
  return malformed;
}

// Waits, with a deadline, for a value that another thread delivers once.
template <class T>
class Slot {
 public:
  void fill(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    filled_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    filled_.wait_for(lock, deadline, [this] { return value_.has_value(); });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable filled_;
  std::optional<T> value_;
};

}  // namespace

// The decoded host-to-Dart calls not yet taken by `nextCall`. Shared with the engine's receiver.
struct DartEndpoint::Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ReceivedCall> calls;

  void receive(const std::string& channel, EncodedMessage message) {
    auto decoded = StandardMethodCodec::decodeSegmentedMethodCall(std::move(message));
    if (auto* error = std::get_if<CodecError>(&decoded)) {
      std::fprintf(stderr, "host::DartEndpoint: dropped a malformed call on channel \"%s\": %s\n",
                   channel.c_str(), error->describe().c_str());
      return;
    }
    auto& call = std::get<MethodCall>(decoded);
    ReceivedCall received{channel, std::move(call).method(), std::move(call).arguments()};
    std::lock_guard lock(mutex);
    calls.push_back(std::move(received));
    arrived.notify_all();
  }

  std::optional<ReceivedCall> next(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, deadline, [this] { return !calls.empty(); }))
      return std::nullopt;
    ReceivedCall call = std::move(calls.front());
    calls.pop_front();
    return call;
  }
};

DartEndpoint::DartEndpoint(std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)), inbox_(std::make_shared<Inbox>()) {
  engine_->setDartReceiver(
      [inbox = inbox_](const std::string& channel, EncodedMessage message, BinaryReply reply) {
        inbox->receive(channel, std::move(message));
        answerNotImplemented(reply);
      });
}

DartEndpoint::DartEndpoint(std::shared_ptr<Engine> engine, RawReceiver raw)
    : engine_(std::move(engine)), inbox_(std::make_shared<Inbox>()) {
  engine_->setDartReceiver([raw = std::move(raw)](const std::string& channel,
                                                  EncodedMessage message, BinaryReply reply) {
    raw(channel, std::move(message));
    answerNotImplemented(reply);
  });
}

DartEndpoint::~DartEndpoint() {
  engine_->setDartReceiver(nullptr);
}

std::optional<ReplyOutcome> DartEndpoint::invoke(const std::string& channel,
                                                 const std::string& method,
                                                 const EncodableValue& arguments,
                                                 std::chrono::milliseconds deadline) {
  if (dispatch::isPlatformThread()) {
    // The reply could only arrive on this very thread, after the wait: it would always time out.
    std::fprintf(stderr, "host::DartEndpoint: invoke called on the platform thread\n");
    return std::nullopt;
  }
  auto slot = std::make_shared<Slot<ReplyOutcome>>();
  invokeAsync(channel, method, arguments,
              [slot](ReplyOutcome outcome) { slot->fill(std::move(outcome)); });
  return slot->wait(deadline);
}

void DartEndpoint::invokeAsync(const std::string& channel, const std::string& method,
                               const EncodableValue& arguments,
                               std::function<void(ReplyOutcome)> onReply) {
  engine_->sendFromDart(
      channel, StandardMethodCodec::encodeMethodCall(method, arguments),
      [onReply = std::move(onReply)](ByteBuffer envelope) { onReply(outcomeOf(envelope)); });
}

void DartEndpoint::sendRaw(const std::string& channel, ByteBuffer message, BinaryReply onReply) {
  engine_->sendFromDart(channel, std::move(message), std::move(onReply));
}

std::optional<ReceivedCall> DartEndpoint::nextCall(std::chrono::milliseconds deadline) {
  return inbox_->next(deadline);
}

}  // namespace ostrel::host