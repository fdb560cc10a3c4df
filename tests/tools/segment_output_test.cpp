#include "output/segment_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <stack>
#include <thread>

#include <ostrel/host/standard_codec.h>
#include <ostrel/testserver/temp_directory.h>
#include "fixtures/reading.h"
#include "onward_pipe.h"

namespace ostrel {
namespace {

using host::ByteBuffer;
using host::EncodableMap;
using host::EncodableValue;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(20);

// A byte that depends on where it lies in the stream, so stale or reused pages show.
uint8_t patternByte(uint64_t offset) {
  return static_cast<uint8_t>((offset * 2654435761u) >> 13);
}

// Both ends of a pipe, closed on destruction.
struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0)
      ::close(std::exchange(read, -1));
  }
  void closeWrite() {
    if (write >= 0)
      ::close(std::exchange(write, -1));
  }
  int read = -1;
  int write = -1;
};

// Reads `fd` through an onward pipe and checks each byte against the pattern: the offset of the
// first wrong byte, or of the end of input (at most `total`).
uint64_t checkPattern(int fd, uint64_t total) {
  const auto deadline = Clock::now() + kDeadline;
  tools_test::OnwardPipe reader(fd);
  uint64_t offset = 0;
  for (std::vector<uint8_t> bytes; offset < total && reader.read(bytes, deadline); bytes.clear()) {
    for (uint8_t byte : bytes) {
      if (byte != patternByte(offset))
        return offset;
      ++offset;
    }
  }
  return offset;
}

host::EncodedMessage eventWithBody(std::size_t bodySize) {
  ByteBuffer body(bodySize);
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = patternByte(i);
  return host::StandardMethodCodec::encodeSegmentedMethodCall(
      "onData", EncodableMap{{"key", "k"}, {"data", std::move(body)}, {"total", int32_t{-1}}});
}

// Whatever the descriptor is, the bytes that arrive are the head and the plain encoding.
TEST(SegmentOutput, WritesTheSameBytesIntoAPipeAndAFile) {
  const ByteBuffer head{1, 2, 3};
  const auto big = eventWithBody(300 * 1024);
  const auto small = eventWithBody(100);
  ASSERT_FALSE(big.inserts().empty());
  std::string expected;
  for (const auto* message : {&big, &small, &big}) {
    const auto flat = message->flatten();
    expected.append(head.begin(), head.end());
    expected.append(flat.begin(), flat.end());
  }
  auto writeAll = [&](SegmentOutput& output) {
    for (const auto* message : {&big, &small, &big}) {
      output.addMessage(head, *message);
    }
    EXPECT_EQ(output.pendingBytes(), expected.size());
    EXPECT_TRUE(output.flush());
    EXPECT_TRUE(output.empty());
  };

  Pipe pipe;
  auto received =
      std::async(std::launch::async, [&] { return fixtures::readToEnd(pipe.read, kDeadline); });
  {
    SegmentOutput output(pipe.write);
    EXPECT_TRUE(output.splicing());
    writeAll(output);
  }
  pipe.closeWrite();
  EXPECT_EQ(received.get(), expected);

  fixtures::TempDirectory directory;
  const std::string path = directory.file("out.bin");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  {
    SegmentOutput output(file);
    EXPECT_FALSE(output.splicing());
    writeAll(output);
  }
  ::close(file);
  EXPECT_EQ(fixtures::fileContents(path), expected);
}

// A flush of text alone is copied into the pipe, so the output keeps none of it; a flush that
// carries a body keeps it. The bytes arrive in order either way.
TEST(SegmentOutput, KeepsNothingOfTextAloneWrittenIntoAPipe) {
  const ByteBuffer head{1, 2, 3};
  const auto big = eventWithBody(300 * 1024);
  const auto small = eventWithBody(100);
  ASSERT_TRUE(small.inserts().empty());
  ASSERT_FALSE(big.inserts().empty());
  std::string expected;
  for (const auto* message : {&small, &small, &big, &small}) {
    const auto flat = message->flatten();
    expected.append(head.begin(), head.end());
    expected.append(flat.begin(), flat.end());
  }

  Pipe pipe;
  auto received =
      std::async(std::launch::async, [&] { return fixtures::readToEnd(pipe.read, kDeadline); });
  {
    SegmentOutput output(pipe.write);
    ASSERT_TRUE(output.splicing());
    const std::size_t heldAfter[] = {0, 0, 2, 2};
    std::size_t flushed = 0;
    for (const auto* message : {&small, &small, &big, &small}) {
      output.addMessage(head, *message);
      EXPECT_TRUE(output.flush());
      EXPECT_EQ(output.heldBuffers(), heldAfter[flushed++]);
    }
  }
  pipe.closeWrite();
  EXPECT_EQ(received.get(), expected);
}

// Buffers come from a small pool and are refilled with the next bytes as soon as the output lets
// go of them (staging texts are reused the same way), so a page a pipe still referred to would
// arrive overwritten. The reader splices everything onward into a pipe of its own before it reads,
// and checks every byte.
TEST(SegmentOutput, NoBufferIsReusedWhileAPipeMayStillHoldIt) {
  ::signal(SIGPIPE, SIG_IGN);  // a failing reader must fail the test, not kill it
  constexpr std::size_t kPiece = 48 * 1024 + 100;  // not page-aligned, pages are shared
  constexpr uint64_t kTotal = 24ull << 20;
  Pipe out;
  ::fcntl(out.write, F_SETPIPE_SZ, 1 << 20);  // as ostrel widens its standard output

  // The offset of the first wrong byte, or of the end. The reader's end closes either way, so
  // that a writer it left behind fails instead of waiting.
  auto checked = std::async(std::launch::async, [&] {
    const uint64_t offset = checkPattern(out.read, kTotal);
    out.closeRead();
    return offset;
  });

  std::stack<ByteBuffer*> pool;
  std::size_t created = 0;
  {
    SegmentOutput output(out.write);
    ASSERT_TRUE(output.splicing());
    // Each flush: some staging text (reused once retired, too), then a body from the pool.
    constexpr std::size_t kText = 300;
    for (uint64_t offset = 0; offset < kTotal;) {
      for (std::size_t i = 0; i < kText && offset < kTotal; ++i)
        output.text() += static_cast<char>(patternByte(offset++));
      ByteBuffer* buffer = pool.empty() ? (++created, new ByteBuffer()) : pool.top();
      if (!pool.empty())
        pool.pop();
      buffer->resize(std::min<uint64_t>(kPiece, kTotal - offset));
      for (auto& byte : *buffer)
        byte = patternByte(offset++);
      output.addBody(host::EncodedMessage::Body(
          buffer, [&pool](const ByteBuffer* b) { pool.push(const_cast<ByteBuffer*>(b)); }));
      ASSERT_TRUE(output.flush()) << "at " << offset << ": " << std::strerror(errno);
    }
    // Buffers were held back, but not all of them: the pool was reused.
    EXPECT_GT(output.heldBuffers(), 1u);
    EXPECT_LT(created, kTotal / kPiece / 2);
  }
  out.closeWrite();
  EXPECT_EQ(checked.get(), kTotal);
  for (; !pool.empty(); pool.pop())
    delete pool.top();
}

}  // namespace
}  // namespace ostrel
