#pragma once

#include <functional>
#include <memory>
#include <string>

#include <ostrel/host/binary_messenger.h>
#include <ostrel/host/encodable_value.h>
#include <ostrel/host/method_call.h>
#include <ostrel/host/reply.h>

namespace ostrel::host {

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<Reply>)>;

// A named channel on a messenger that speaks the standard method codec.
//
// Threads: `invokeMethod` only on the platform thread (off it, debug builds abort and release
// builds log and drop the call). The handler runs on the platform thread.
// Ownership: holds its messenger; the installed handler lives in the messenger, so it keeps
// working after the channel object is gone, as channels do on the platform.
class MethodChannel {
 public:
  MethodChannel(std::shared_ptr<BinaryMessenger> messenger, std::string name);

  const std::string& name() const { return name_; }

  // Sends a method call towards the Dart side and awaits no result. Arguments given as an
  // rvalue lend their large byte lists to the message instead of having them copied. A call whose
  // arguments cannot be encoded (a string that is not UTF-8) is not sent: it is reported on
  // standard error, naming the method and the channel.
  void invokeMethod(const std::string& method, const EncodableValue& arguments);
  void invokeMethod(const std::string& method, EncodableValue&& arguments);

  // Installs the handler of inbound calls; an empty handler removes it.
  void setMethodCallHandler(MethodCallHandler handler);

 private:
  template <class Encode>
  void send(const std::string& method, Encode encode);

  std::shared_ptr<BinaryMessenger> messenger_;
  std::string name_;
};

}  // namespace ostrel::host