#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ostrel/host/encoded_message.h>

namespace ostrel::host {

// Receives the reply to a message: the encoded reply envelope, empty for "not implemented".
using BinaryReply = std::function<void(ByteBuffer reply)>;

// Handles one message arriving on a channel; `reply` must be called exactly once.
using BinaryMessageHandler = std::function<void(ByteBuffer message, BinaryReply reply)>;

// The host side of the engine's message transport: channels by name, raw bytes.
//
// Threads: handlers run on the platform thread. `send` is called on the platform thread and
// returns at once; a reply callback runs on the platform thread.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends `message` towards the Dart side on `channel`; `reply`, when given, gets Dart's answer.
  // The message's bodies travel by reference all the way to the Dart side's receiver.
  virtual void send(const std::string& channel, EncodedMessage message,
                    BinaryReply reply = nullptr) = 0;

  // Installs the one handler for messages from the Dart side on `channel`, replacing any
  // earlier one; an empty handler removes it. Messages to a channel without a handler are
  // answered with an empty reply ("not implemented").
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace ostrel::host