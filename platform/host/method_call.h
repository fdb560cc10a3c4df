#pragma once

#include <string>
#include <utility>

#include <ostrel/host/encodable_value.h>

namespace ostrel::host {

// One decoded method call: a method name and its arguments (null when the call has none).
class MethodCall {
 public:
  MethodCall(std::string method, EncodableValue arguments)
      : method_(std::move(method)), arguments_(std::move(arguments)) {}

  const std::string& method() const& { return method_; }
  const EncodableValue& arguments() const& { return arguments_; }
  // From a call that is going away: take the parts without copying (arguments may be large).
  std::string&& method() && { return std::move(method_); }
  EncodableValue&& arguments() && { return std::move(arguments_); }

 private:
  std::string method_;
  EncodableValue arguments_;
};

}  // namespace ostrel::host