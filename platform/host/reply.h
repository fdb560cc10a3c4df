#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <ostrel/host/encodable_value.h>

namespace ostrel::host {

// What a method call was answered with.
struct ReplyOutcome {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  EncodableValue result;  // success
  std::string errorCode;  // error
  std::optional<std::string> errorMessage;
  EncodableValue errorDetails;
};

// The answer to one inbound method call, given exactly once: a success value, an error envelope,
// or not-implemented. A second answer is ignored and logged. A Reply destroyed without an answer
// answers not-implemented, so no caller waits forever.
//
// Threads: may be answered from any thread. Ownership: unique; move it to whoever answers.
class Reply {
 public:
  using Handler = std::function<void(ReplyOutcome)>;
  explicit Reply(Handler handler);
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void success(const EncodableValue& result = EncodableValue());
  void error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
             const EncodableValue& details = EncodableValue());
  void notImplemented();

 private:
  void answer(ReplyOutcome outcome);
  Handler handler_;
  std::atomic<bool> answered_{false};
};

}  // namespace ostrel::host