/*
 * Encodes request frames for a child's input and parses the frames or lines it writes back.
 * Parsing works on one buffer whose unread bytes lie between position_ and end_: need() tops it up
 * from the descriptor, and the parsers advance position_ past what they consume. Frame payloads
 * and lines are views into that buffer, so a later refill or drain can overwrite them. EventReader
 * sits on top and copies what it decodes, so its events outlive the buffer's contents.
 */
#include "serve_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <variant>

#include <ostrel/host/standard_codec.h>

namespace ostrel::bench {
namespace {

constexpr std::size_t kRead = std::size_t{4} << 20;
constexpr uint8_t kMethodCallFrame = 1;

// Appends the low 32 bits, least significant byte first: 13, the length of the channel name below,
// becomes 13, 0, 0, 0.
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

// A pipe may take just part of the bytes, so this loops from where the last write stopped; on
// false, some may already be written.
bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns once n unread bytes are contiguous at at(). Moving them to the front changes addresses,
// so callers must take pointers after this call.
bool FrameInput::need(std::size_t n) {
  while (end_ - position_ < n) {
    if (position_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + position_, end_ - position_);
      end_ -= position_;
      position_ = 0;
    }
    // Here end_ is below n, so the read has room and a result of 0 means end of input, not a full
    // buffer.
    if (buffer_.size() < std::max(n, kRead))
      buffer_.resize(std::max(n, kRead));
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got <= 0)
      return false;
    end_ += static_cast<std::size_t>(got);
    if (pause_.count() > 0)
      std::this_thread::sleep_for(pause_);
  }
  return true;
}

uint32_t FrameInput::u32() {
  uint32_t value = 0;
  std::memcpy(&value, at(), 4);  // little-endian frames, as is this machine
  position_ += 4;
  return value;
}

bool FrameInput::nextFrame(uint8_t& type, std::span<const uint8_t>& payload) {
  if (!need(5))
    return false;
  type = *at();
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
  // Taken after the last need(), which may have moved the bytes.
  payload = std::span<const uint8_t>(at(), size);
  position_ += size;
  return true;
}

bool FrameInput::line(std::string_view& text) {
  for (std::size_t searched = 0;;) {
    const std::size_t have = end_ - position_;
    if (const void* found = std::memchr(at() + searched, '\n', have - searched)) {
      const auto length = static_cast<std::size_t>(static_cast<const uint8_t*>(found) - at());
      text = std::string_view(reinterpret_cast<const char*>(at()), length);
      position_ += length + 1;
      return true;
    }
    // Offsets count from at(), so they survive a move. With 10 bytes and no break, need(11) forces
    // a read and the search resumes at 10.
    searched = have;
    if (!need(have + 1))
      return false;
  }
}

uint64_t FrameInput::drain() {
  // Bytes already buffered but not consumed count too.
  uint64_t total = end_ - position_;
  position_ = end_ = 0;
  // An empty buffer would make the first read return 0 and look like the end.
  buffer_.resize(kRead);
  for (ssize_t got; (got = ::read(fd_, buffer_.data(), buffer_.size())) > 0;) {
    total += static_cast<uint64_t>(got);
    if (pause_.count() > 0)
      std::this_thread::sleep_for(pause_);
  }
  return total;
}

bool EventReader::next(Event& event) {
  using host::EncodableMap;
  using host::EncodableValue;
  uint8_t type = 0;
  std::span<const uint8_t> message;
  while (input_.nextFrame(type, message)) {
    if (type != kMethodCallFrame)
      continue;
    auto decoded = host::StandardMethodCodec::decodeMethodCall(message);
    const auto& call = std::get<host::MethodCall>(decoded);
    const auto& arguments = std::get<EncodableMap>(call.arguments());
    event.method = call.method();
    event.key = std::get<std::string>(arguments.at(EncodableValue("key")));
    // The caller may reuse one event, so an earlier chunk must not linger.
    event.data.clear();
    if (event.method == "onData")
      event.data = std::get<std::vector<uint8_t>>(arguments.at(EncodableValue("data")));
    return true;
  }
  return false;
}

}  // namespace ostrel::bench
