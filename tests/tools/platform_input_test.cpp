#include "serve/platform_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/dispatch/main_queue.h>

namespace ostrel {
namespace {

// What a reading consumed, and where.
struct Consumed {
  std::string bytes;
  int chunks = 0;
  bool offPlatformThread = false;
};

// Reads `fd` through to its end, refusing the first chunk when `refuse` is set.
InputEnd readAll(int fd, Consumed& consumed, bool refuse) {
  return readUntilEnd(fd, [&](std::span<const uint8_t> chunk) {
    consumed.offPlatformThread = consumed.offPlatformThread || !dispatch::isPlatformThread();
    consumed.bytes.append(chunk.begin(), chunk.end());
    ++consumed.chunks;
    return !refuse;
  });
}

// A regular file holding `size` bytes counting up from 0 (mod 251), opened for reading.
int fileOf(std::size_t size, std::string& text) {
  text.clear();
  for (std::size_t i = 0; i < size; ++i)
    text.push_back(static_cast<char>(i % 251));
  char path[] = "/tmp/platform-input-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::unlink(path);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// A regular file is always readable: it is polled like a pipe and read through in reads of at
// most 256 KiB; one refused chunk stops the reading with the rest unread.
TEST(PlatformInput, AFileIsReadThroughOrStopsAtTheRefusedChunk) {
  struct Case {
    std::size_t size;
    bool refuse;
    InputEnd end;
    std::size_t consumedBytes;
    int chunks;
  };
  const std::vector<Case> cases = {
      {300 * 1024, false, InputEnd::end, 300 * 1024, 2},
      {300 * 1024, true, InputEnd::refused, 256 * 1024, 1},
      {0, false, InputEnd::end, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, refuse " << c.refuse);
    std::string text;
    const int fd = fileOf(c.size, text);
    Consumed consumed;
    EXPECT_EQ(readAll(fd, consumed, c.refuse), c.end);
    EXPECT_EQ(consumed.chunks, c.chunks);
    EXPECT_EQ(consumed.bytes, text.substr(0, c.consumedBytes));
    EXPECT_FALSE(consumed.offPlatformThread);
    ::close(fd);
  }
}

// A read that fails (a directory) ends the input, as the end of a pipe does, and each end is
// reported once: the reading returns and the descriptor is no longer watched.
TEST(PlatformInput, AFailedReadAndAClosedPipeEndTheInput) {
  const int directory = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  Consumed fromDirectory;
  EXPECT_EQ(readAll(directory, fromDirectory, false), InputEnd::end);
  EXPECT_EQ(fromDirectory.chunks, 0);
  ::close(directory);

  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (const char* piece : {"one ", "two ", "three"})
      EXPECT_GT(::write(fds[1], piece, std::char_traits<char>::length(piece)), 0);
    ::close(fds[1]);
  });
  Consumed fromPipe;
  EXPECT_EQ(readAll(fds[0], fromPipe, false), InputEnd::end);
  writer.join();
  EXPECT_EQ(fromPipe.bytes, "one two three");
  EXPECT_FALSE(fromPipe.offPlatformThread);
  ::close(fds[0]);
}

}  // namespace
}  // namespace ostrel
