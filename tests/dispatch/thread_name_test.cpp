#include <ostrel/dispatch/thread_name.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/dispatch/serial_queue.h>
#include <ostrel/dispatch/worker_pool.h>
#include "countdown.h"
#include "fixtures/thread_names.h"

namespace ostrel::dispatch {
namespace {

using dispatch_test::Countdown;
using dispatch_test::eventually;

struct NameCase {
  const char* name;
  std::string given;
  std::string kept;
};

void PrintTo(const NameCase& testCase, std::ostream* out) {
  *out << testCase.name;
}

class ThreadNameCut : public ::testing::TestWithParam<NameCase> {};

TEST_P(ThreadNameCut, KeepsWhatLinuxCanHoldAndNeverSplitsACharacter) {
  EXPECT_EQ(threadNameFor(GetParam().given), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadNameCut,
    ::testing::Values(NameCase{"Short", "ostrel-io-0", "ostrel-io-0"},
                      NameCase{"Fifteen", "123456789012345", "123456789012345"},
                      NameCase{"Long", "net.URLSession.delegateQueue", "net.URLSession."},
                      // "é" is two bytes, the second of which would be the 16th
                      NameCase{"TwoByteAtTheCut", "abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},
                      NameCase{"ThreeByteAtTheCut", "abcdefghijklm\xe2\x82\xac", "abcdefghijklm"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A worker's name keeps room for its number: the label is cut shorter, and still whole
// characters.
TEST(ThreadNameLimit, ACutToRoomLeftNeverSplitsACharacter) {
  EXPECT_EQ(threadNameFor("abcdefghij\xc3\xa9xyz", 11), "abcdefghij");
  EXPECT_EQ(threadNameFor("abcdefghijkl", 11), "abcdefghijk");
  // A limit beyond what Linux keeps still cuts to what it keeps.
  EXPECT_EQ(threadNameFor("net.URLSession.delegateQueue", 40), "net.URLSession.");
}

bool isWorkerName(const std::string& name) {
  return name.starts_with("ostrel-work-");
}

// A worker running a queue's items is named after the queue and its own number; idle again, it
// has its own name back, and no two threads of the dispatch layer share a name.
TEST(ThreadNames, WorkersShowTheQueueTheyRunAndEveryThreadHasItsOwnName) {
  const std::string label = "plugin.delegate";
  auto queue = SerialQueue::make(label);
  std::string seen;
  Countdown ran(1);
  queue->async([&] {
    seen = fixtures::currentThreadName();
    ran.countDown();
  });
  ASSERT_TRUE(ran.waitFor());
  const auto hash = seen.find('#');
  ASSERT_NE(hash, std::string::npos) << seen;
  const std::string number = seen.substr(hash + 1);
  ASSERT_FALSE(number.empty());
  EXPECT_TRUE(std::all_of(number.begin(), number.end(), ::isdigit)) << seen;
  EXPECT_LE(seen.size(), kMaxThreadName);
  EXPECT_EQ(seen.substr(0, hash), label.substr(0, kMaxThreadName - 1 - number.size()));

  Countdown platformRan(1);
  mainQueue().async([&] { platformRan.countDown(); });
  ASSERT_TRUE(platformRan.waitFor());

  // Every worker idle again, and named as such: none shows a queue any more (a worker takes its
  // name back a little after its last job), and the idle names are as many as the workers.
  const std::size_t workers = WorkerPool::shared().workerCount();
  EXPECT_TRUE(eventually([&] {
    const auto names = fixtures::threadNames();
    const bool anyShowsAQueue = std::any_of(names.begin(), names.end(), [](const auto& name) {
      return name.find('#') != std::string::npos;
    });
    return !anyShowsAQueue && std::count_if(names.begin(), names.end(), isWorkerName) ==
                                  static_cast<std::ptrdiff_t>(workers);
  }));
  const auto names = fixtures::threadNames();
  std::multiset<std::string> ours;
  for (const auto& name : names) {
    if (name.starts_with("ostrel-"))
      ours.insert(name);
  }
  EXPECT_EQ(ours.count("ostrel-platform"), 1u);
  EXPECT_EQ(ours.count("ostrel-watchdog"), 1u);
  // Workers made while others were blocked and since retired leave gaps in the numbers, so each
  // idle name is only known to be the prefix and a number.
  const auto idleWorkers = std::count_if(ours.begin(), ours.end(), [](const std::string& name) {
    if (!isWorkerName(name))
      return false;
    const std::string digits = name.substr(std::string("ostrel-work-").size());
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit);
  });
  EXPECT_EQ(idleWorkers, static_cast<std::ptrdiff_t>(workers));
  EXPECT_EQ(std::set<std::string>(ours.begin(), ours.end()).size(), ours.size());
}

}  // namespace
}  // namespace ostrel::dispatch