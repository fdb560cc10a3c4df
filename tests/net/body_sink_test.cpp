// The body sink on its own: what it reserves, how it cuts chunks, when flow control stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

#include <ostrel/net/transfer/data_body_sink.h>

namespace ostrel::net::testing {
namespace {

using detail::BodySink;
using detail::DataBodySink;

// Keeps what the sink hands out; takes every chunk at once unless told to hold them.
class Outlet final : public BodySink::Outlet {
 public:
  void sendChunk(std::vector<uint8_t> chunk) override { chunks.push_back(std::move(chunk)); }
  void wroteToFile(int64_t, int64_t total) override { written = total; }
  void bodyWaiting() override { ++waiting; }
  void resumeLater() override { ++resumes; }
  bool keepsBodyWhole() const override { return keepWhole; }
  bool flushesLater() const override { return transportRuns; }
  void flushAt(std::chrono::steady_clock::time_point when) override { flushTimes.push_back(when); }
  std::string failingURL() const override { return "http://127.0.0.1/"; }

  std::vector<std::vector<uint8_t>> chunks;
  int64_t written = 0;
  int waiting = 0;
  int resumes = 0;
  bool keepWhole = false;
  bool transportRuns = false;
  std::vector<std::chrono::steady_clock::time_point> flushTimes;
};

std::vector<uint8_t> bytes(size_t size) {
  std::vector<uint8_t> out(size);
  std::iota(out.begin(), out.end(), uint8_t{0});
  return out;
}

// Ten thousand transfers waiting for their heads hold nothing for their bodies, and a chunk
// handed over leaves nothing reserved behind it until more body comes.
TEST(BodySink, ReservesNothingAheadOfData) {
  struct Case {
    int64_t expectedLength;
    size_t firstWrite;
    size_t reservedAtMost;
  };
  const Case cases[] = {
      {-1, 1000, 1000},    // a trickle of unknown length: no more than what arrived
      {1000, 1000, 1000},  // a small body: no more than it needs
      {-1, BodySink::kBulkArrival, BodySink::kMaxChunk},  // a bulk arrival: a whole chunk
      {int64_t{1} << 30, 16384, BodySink::kMaxChunk},
  };
  for (const auto& c : cases) {
    Outlet outlet;
    DataBodySink sink(outlet, true);
    EXPECT_EQ(sink.reservedBytes(), 0u);
    sink.setExpectedLength(c.expectedLength);
    EXPECT_EQ(sink.reservedBytes(), 0u);
    const auto body = bytes(c.firstWrite);
    ASSERT_EQ(sink.take(body), BodySink::Intake::taken);
    EXPECT_GE(sink.reservedBytes(), c.firstWrite);
    EXPECT_LE(sink.reservedBytes(), c.reservedAtMost) << c.expectedLength;
    ASSERT_TRUE(sink.flush());
    ASSERT_EQ(outlet.chunks.size(), 1u);
    EXPECT_EQ(outlet.chunks[0], body);
    EXPECT_EQ(sink.reservedBytes(), 0u) << c.expectedLength;
  }
}

// A burst whose writes do not line up with the chunks (a short first write, as after the head,
// then 16 KiB writes) still fills each chunk in one buffer reserved whole, never grown on the way:
// growing would copy the body again. A body of known length reserves no more than it needs.
TEST(BodySink, FillsEachChunkOfABurstInOneBuffer) {
  struct Case {
    const char* name;
    int64_t expectedLength;
    size_t lastCapacity;
  };
  constexpr size_t kBody = (size_t{3} << 20) + 12345;
  const Case cases[] = {
      {"length unknown", -1, size_t{1} << 20},
      {"length known", int64_t{kBody}, 12345},
  };
  const auto body = bytes(kBody);
  for (const auto& c : cases) {
    Outlet outlet;
    DataBodySink sink(outlet, false);
    sink.setExpectedLength(c.expectedLength);
    for (size_t at = 0; at < body.size();) {
      const size_t write = std::min(at == 0 ? size_t{5000} : size_t{16384}, body.size() - at);
      ASSERT_EQ(sink.take(std::span(body).subspan(at, write)), BodySink::Intake::taken);
      at += write;
    }
    ASSERT_TRUE(sink.flush());
    ASSERT_EQ(outlet.chunks.size(), 4u) << c.name;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(outlet.chunks[i].size(), size_t{1} << 20) << c.name << " " << i;
      EXPECT_EQ(outlet.chunks[i].capacity(), size_t{1} << 20) << c.name << " " << i;
    }
    EXPECT_EQ(outlet.chunks[3].size(), 12345u) << c.name;
    EXPECT_EQ(outlet.chunks[3].capacity(), c.lastCapacity) << c.name;
    std::vector<uint8_t> joined;
    for (const auto& chunk : outlet.chunks)
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(joined, body) << c.name;
  }
}

// Body beyond the window is refused until the delegate has caught up; a sink without a window
// (a download's file, a file URL) takes it all.
TEST(BodySink, StopsAtTheWindowAndGoesOnOnceTheDelegateCaughtUp) {
  Outlet outlet;
  DataBodySink sink(outlet, true);
  const auto piece = bytes(BodySink::kMaxChunk);
  size_t taken = 0;
  while (sink.take(piece) == BodySink::Intake::taken)
    taken += piece.size();
  EXPECT_EQ(taken, DataBodySink::kMaxUndelivered);
  EXPECT_TRUE(sink.holding());
  EXPECT_EQ(sink.resume(), DataBodySink::Resume::wait);
  EXPECT_EQ(outlet.resumes, 0);
  for (const auto& chunk : outlet.chunks)
    sink.delivered(chunk.size());
  EXPECT_EQ(outlet.resumes, 1);
  EXPECT_EQ(sink.resume(), DataBodySink::Resume::unpause);
  EXPECT_FALSE(sink.holding());
  EXPECT_EQ(sink.take(piece), BodySink::Intake::taken);

  Outlet unbounded;
  DataBodySink file(unbounded, false);
  for (size_t total = 0; total <= DataBodySink::kMaxUndelivered; total += piece.size())
    ASSERT_EQ(file.take(piece), BodySink::Intake::taken);
}

// Body that arrives before the delegate allows the response is cut into whole chunks and kept;
// allowing hands them over in order, none split or joined again.
TEST(BodySink, KeepsWholeChunksUntilTheResponseIsAllowed) {
  Outlet outlet;
  DataBodySink sink(outlet, true);
  outlet.keepWhole = true;
  const auto body = bytes(2432 << 10);  // 38 writes of 64 KiB
  for (size_t at = 0; at < body.size(); at += 64 << 10)
    ASSERT_EQ(sink.take(std::span(body).subspan(at, 64 << 10)), BodySink::Intake::taken);
  ASSERT_TRUE(sink.flush());
  EXPECT_TRUE(outlet.chunks.empty());
  outlet.keepWhole = false;
  sink.releaseDisposition();
  ASSERT_EQ(outlet.chunks.size(), 3u);
  EXPECT_EQ(outlet.chunks[0].size(), 1u << 20);
  EXPECT_EQ(outlet.chunks[1].size(), 1u << 20);
  EXPECT_EQ(outlet.chunks[2].size(), 384u << 10);
  std::vector<uint8_t> joined;
  for (const auto& chunk : outlet.chunks)
    joined.insert(joined.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(joined, body);
}

// The end of a pass that brought a bulk arrival leaves the chunk being joined waiting for the
// passes that follow, and asks for a flush once the wait is over, which sends it; a trickle, or
// body after the transport has ended, goes at the end of its pass.
TEST(BodySink, HoldsABurstsChunkForAMomentOnly) {
  using std::chrono::steady_clock;
  struct Case {
    const char* name;
    size_t arrival;
    bool transportRuns;
    bool waits;
  };
  const Case cases[] = {
      {"bulk arrival", BodySink::kBulkArrival, true, true},
      {"trickle", BodySink::kBulkArrival - 1, true, false},
      {"bulk arrival, transport ended", BodySink::kBulkArrival, false, false},
  };
  for (const auto& c : cases) {
    Outlet outlet;
    outlet.transportRuns = c.transportRuns;
    DataBodySink sink(outlet, true);
    const auto body = bytes(c.arrival);
    const auto before = steady_clock::now();
    ASSERT_EQ(sink.take(body), BodySink::Intake::taken) << c.name;
    ASSERT_TRUE(sink.flush());
    if (!c.waits) {
      ASSERT_EQ(outlet.chunks.size(), 1u) << c.name;
      EXPECT_EQ(outlet.chunks[0], body) << c.name;
      EXPECT_TRUE(outlet.flushTimes.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(outlet.chunks.empty()) << c.name;
    ASSERT_EQ(outlet.flushTimes.size(), 1u) << c.name;
    const auto asked = outlet.flushTimes[0];
    EXPECT_GE(asked, before + DataBodySink::kHoldFor) << c.name;
    EXPECT_LE(asked, steady_clock::now() + DataBodySink::kHoldFor) << c.name;
    // The flush asked for, at its time.
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (steady_clock::now() < asked && steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_TRUE(sink.flush());
    ASSERT_EQ(outlet.chunks.size(), 1u) << c.name;
    EXPECT_EQ(outlet.chunks[0], body) << c.name;
    EXPECT_EQ(outlet.flushTimes.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::net::testing