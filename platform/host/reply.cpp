/*
 * Funnels each kind of answer, and the destructor's fallback, into `answer`, which passes only the
 * first to the handler.
 */
#include <ostrel/host/reply.h>

#include <cstdio>
#include <utility>

namespace ostrel::host {

Reply::Reply(Handler handler) : handler_(std::move(handler)) {}

Reply::~Reply() {
  // Whoever dropped the reply gave no answer; the caller must not wait forever.
  if (!answered_.load())
    answer(ReplyOutcome{});
}

void Reply::success(const EncodableValue& result) {
  ReplyOutcome outcome;
  outcome.kind = ReplyOutcome::Kind::success;
  outcome.result = result;
  answer(std::move(outcome));
}

void Reply::error(const std::string& code, const std::optional<std::string>& message,
                  const EncodableValue& details) {
  ReplyOutcome outcome;
  outcome.kind = ReplyOutcome::Kind::error;
  outcome.errorCode = code;
  outcome.errorMessage = message;
  outcome.errorDetails = details;
  answer(std::move(outcome));
}

void Reply::notImplemented() {
  answer(ReplyOutcome{});
}

void Reply::answer(ReplyOutcome outcome) {
  // The exchange sets the flag and reads its old value in one step, so of two threads answering
  // together only one goes on to touch `handler_`.
  if (answered_.exchange(true)) {
    std::fprintf(stderr,
                 "host::Reply: a method call was answered twice; the second answer is ignored\n");
    return;
  }
  // Moved to a local so that its captures are released when this call ends.
  Handler handler = std::move(handler_);
  if (handler)
    handler(std::move(outcome));
}

}  // namespace ostrel::host
