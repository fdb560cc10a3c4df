#include "serve_client.h"

#include <unistd.h>

#include <cstring>
#include <variant>

#include <ostrel/host/standard_codec.h>

namespace ostrel::bench {
namespace {

constexpr std::size_t kRead = 1 << 20;
constexpr uint8_t kMethodCallFrame = 1;

void putU32(std::vector<uint8_t>& frame, std::size_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    frame.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

std::vector<uint8_t> requestFrame(const std::string& key, const std::string& url) {
  using host::EncodableMap;
  const auto message = host::StandardMethodCodec::encodeMethodCall(
      host::MethodCall("request", EncodableMap{{"key", key}, {"url", url}, {"method", "GET"}}));
  const std::string channel = "ostrel_plugin";
  std::vector<uint8_t> frame{kMethodCallFrame, 0, 0, 0, 0};  // type, then a call id of 0
  putU32(frame, channel.size());
  frame.insert(frame.end(), channel.begin(), channel.end());
  putU32(frame, message.size());
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool EventReader::need(std::size_t n) {
  while (end_ - position_ < n) {
    if (position_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + position_, end_ - position_);
      end_ -= position_;
      position_ = 0;
    }
    if (buffer_.size() < std::max(n, kRead))
      buffer_.resize(std::max(n, kRead));
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got <= 0)
      return false;
    end_ += static_cast<std::size_t>(got);
  }
  return true;
}

uint32_t EventReader::u32() {
  uint32_t value = 0;
  std::memcpy(&value, buffer_.data() + position_, 4);  // little-endian frames, as is this machine
  position_ += 4;
  return value;
}

bool EventReader::next(Event& event) {
  using host::EncodableMap;
  using host::EncodableValue;
  for (;;) {
    if (!need(5))
      return false;
    const uint8_t type = buffer_[position_];
    position_ += 5;  // type, id
    if (type == kMethodCallFrame) {
      if (!need(4))
        return false;
      const uint32_t channel = u32();
      if (!need(channel))
        return false;
      position_ += channel;
    }
    if (!need(4))
      return false;
    const uint32_t size = u32();
    if (!need(size))
      return false;
    const std::span<const uint8_t> message(buffer_.data() + position_, size);
    position_ += size;
    if (type != kMethodCallFrame)
      continue;
    auto decoded = host::StandardMethodCodec::decodeMethodCall(message);
    const auto& call = std::get<host::MethodCall>(decoded);
    const auto& arguments = std::get<EncodableMap>(call.arguments());
    event.method = call.method();
    event.key = std::get<std::string>(arguments.at(EncodableValue("key")));
    event.data.clear();
    if (event.method == "onData")
      event.data = std::get<std::vector<uint8_t>>(arguments.at(EncodableValue("data")));
    return true;
  }
}

}  // namespace ostrel::bench
