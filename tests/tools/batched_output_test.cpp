#include "output/batched_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <ostrel/dispatch/main_queue.h>
#include "fixtures/reading.h"

namespace ostrel {
namespace {

constexpr int kDeadlineMs = 20000;

// A socket pair that keeps the boundaries of writes: each receive returns what one write sent.
struct RecordPair {
  RecordPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    reader = ends[0];
    writer = ends[1];
  }
  ~RecordPair() {
    ::close(reader);
    ::close(writer);
  }
  // The next record, or nullopt at the deadline.
  std::optional<std::string> next() const {
    pollfd entry{reader, POLLIN, 0};
    if (::poll(&entry, 1, kDeadlineMs) != 1)
      return std::nullopt;
    std::string record(1 << 16, '\0');
    const ssize_t got = ::recv(reader, record.data(), record.size(), 0);
    record.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return record;
  }
  int reader = -1;
  int writer = -1;
};

// Holds the platform thread until released, so that what is posted meanwhile runs in one pass.
class PlatformGate {
 public:
  PlatformGate() {
    dispatch::mainQueue().async([opened = open_.get_future().share(), this] {
      entered_.set_value();
      opened.wait();
    });
    if (entered_.get_future().wait_for(std::chrono::milliseconds(kDeadlineMs)) !=
        std::future_status::ready)
      throw std::runtime_error("the platform thread did not take the gate");
  }
  void release() { open_.set_value(); }

 private:
  std::promise<void> open_;
  std::promise<void> entered_;
};

void addOnPlatformThread(BatchedOutput& output, const std::string& text) {
  dispatch::mainQueue().async([&output, text] { output.add("line").addText(text); });
}

// Lines added by the items of one pass leave in one write; a later pass makes a write of its own.
TEST(BatchedOutput, WhatOnePassAddsLeavesInOneWrite) {
  RecordPair records;
  BatchedOutput output(records.writer);

  PlatformGate gate;
  addOnPlatformThread(output, "a\n");
  addOnPlatformThread(output, "b\n");
  output.post("c\n", "posted");
  gate.release();
  EXPECT_EQ(records.next(), "a\nb\nc\n");

  PlatformGate second;
  addOnPlatformThread(output, "d\n");
  second.release();
  EXPECT_EQ(records.next(), "d\n");
  output.drain();
}

// Once a pass has gathered the flush size, what it has is written before more is added, so a
// long pass holds little; everything arrives, in order.
TEST(BatchedOutput, ALargePassIsWrittenInPieces) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  auto received = std::async(std::launch::async, [reader = ends[0]] {
    std::string all = fixtures::readToEnd(reader, std::chrono::milliseconds(kDeadlineMs));
    ::close(reader);
    return all;
  });
  BatchedOutput output(ends[1]);
  std::string expected;
  std::promise<std::size_t> pendingAfterThree;
  dispatch::mainQueue().async([&] {
    for (char c : {'x', 'y', 'z'}) {
      const std::string piece(BatchedOutput::kFlushBytes / 2, c);
      output.add("piece").addText(piece);
      expected += piece;
    }
    pendingAfterThree.set_value(output.add("probe").pendingBytes());
  });
  auto pending = pendingAfterThree.get_future();
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
  EXPECT_EQ(pending.get(), BatchedOutput::kFlushBytes / 2);
  output.drain();
  ::close(ends[1]);
  EXPECT_TRUE(received.get() == expected);
}

}  // namespace
}  // namespace ostrel
