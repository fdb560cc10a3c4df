#include <ostrel/net/receive_buffer.h>

#include <atomic>

namespace ostrel::net {
namespace {

// One byte short of 512 KiB: with libcurl's extra byte each buffer is a 512 KiB block, not one
// of the next size class up (jemalloc's 640 KiB).
std::atomic<std::size_t> bufferBytes{(std::size_t{512} << 10) - 1};

}  // namespace

void setReceiveBufferBytes(std::size_t bytes) {
  bufferBytes.store(bytes, std::memory_order_relaxed);
}

std::size_t receiveBufferBytes() {
  return bufferBytes.load(std::memory_order_relaxed);
}

}  // namespace ostrel::net
