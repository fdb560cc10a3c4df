#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <ostrel/net/receive_buffer.h>
#include <ostrel/net/transfer/curl_transfer.h>
#include <ostrel/testserver/temp_directory.h>
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using detail::Transfer;
using fixtures::FixtureServer;

// Sizes that are not a multiple of the chunk, so that a chunk boundary falls inside what curl
// hands over at once, and a short last chunk remains.
constexpr size_t kBody = 5 * Transfer::kMaxChunk + 12345;

struct ChunkCase {
  const char* name;
  // Starts the task on `run`; `server` serves http bodies, `directory` holds files.
  std::function<void(SessionRun& run, FixtureServer& server, fixtures::TempDirectory& directory)>
      start;
};

class SessionChunkSize : public ::testing::TestWithParam<ChunkCase> {};

// However the body arrives, the delegate gets it in order in chunks of at most kMaxChunk, none
// empty, and in no more pieces than needed when curl hands over more than a chunk at once.
TEST_P(SessionChunkSize, ChunksStayWithinTheLimit) {
  FixtureServer server(serverOptions());
  fixtures::TempDirectory directory;
  SessionRun run;
  std::vector<size_t> sizes;  // appended on the delegate queue, read after completion
  run.recorder->onData = [&](size_t size) { sizes.push_back(size); };
  GetParam().start(run, server, directory);
  ASSERT_TRUE(run.recorder->waitForCompletions());

  EXPECT_FALSE(run.recorder->error());
  EXPECT_TRUE(run.recorder->body() == FixtureServer::expectedBody(kBody));
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), Transfer::kMaxChunk);
  EXPECT_GT(*std::min_element(sizes.begin(), sizes.end()), size_t{0});
  EXPECT_GE(sizes.size(), (kBody + Transfer::kMaxChunk - 1) / Transfer::kMaxChunk);
}

// Body that streams in and then stops for a while reaches the delegate while it waits, whole:
// the last chunk of a burst waits for more only for a moment.
TEST(SessionChunkSize, ABurstReachesTheDelegateWhileTheServerHolds) {
  constexpr size_t kBurst = 300000;
  FixtureServer server(serverOptions());
  SessionRun run;
  std::mutex mutex;
  std::condition_variable arrived;
  size_t received = 0;
  run.recorder->onData = [&](size_t size) {
    std::lock_guard lock(mutex);
    received += size;
    arrived.notify_all();
  };
  run.session
      ->dataTask(SessionRun::request(
          server.url("/stall/" + std::to_string(4 * kBurst) + "?after=" + std::to_string(kBurst))))
      ->resume();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received >= kBurst; }));
    EXPECT_EQ(received, kBurst);
  }
  server.releaseStalls();
  ASSERT_TRUE(run.recorder->waitForCompletions());
  EXPECT_FALSE(run.recorder->error());
  EXPECT_TRUE(run.recorder->body() == FixtureServer::expectedBody(4 * kBurst));
}

void startHttp(SessionRun& run, FixtureServer& server, const std::string& path) {
  run.session->dataTask(SessionRun::request(server.url(path)))->resume();
}

// Whatever receive buffer the process sets, from libcurl's smallest to its largest, the body
// arrives whole and in order.
TEST(ReceiveBuffer, EverySizeDeliversTheWholeBody) {
  const std::size_t before = receiveBufferBytes();
  for (const std::size_t bytes :
       {std::size_t{1} << 10, (std::size_t{128} << 10) - 1, std::size_t{512} << 10}) {
    setReceiveBufferBytes(bytes);
    EXPECT_EQ(receiveBufferBytes(), bytes);
    FixtureServer server(serverOptions());
    SessionRun run;
    startHttp(run, server, "/bytes/" + std::to_string(kBody));
    ASSERT_TRUE(run.recorder->waitForCompletions()) << bytes;
    EXPECT_FALSE(run.recorder->error()) << bytes;
    EXPECT_TRUE(run.recorder->body() == FixtureServer::expectedBody(kBody)) << bytes;
  }
  setReceiveBufferBytes(before);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SessionChunkSize,
    ::testing::Values(
        ChunkCase{"LargeWrites",
                  [](SessionRun& run, FixtureServer& server, fixtures::TempDirectory&) {
                    startHttp(run, server, "/bytes/" + std::to_string(kBody));
                  }},
        ChunkCase{"OddChunkedPieces",
                  [](SessionRun& run, FixtureServer& server, fixtures::TempDirectory&) {
                    startHttp(run, server, "/chunked/" + std::to_string(kBody) + "?piece=100003");
                  }},
        ChunkCase{"FileURL",
                  [](SessionRun& run, FixtureServer&, fixtures::TempDirectory& directory) {
                    const auto path =
                        directory.write("body.bin", FixtureServer::expectedBody(kBody));
                    run.session->dataTask(URLRequest(URL::fileURLWithPath(path)))->resume();
                  }}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
}  // namespace ostrel::net::testing