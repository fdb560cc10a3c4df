/*
 * Follows requests by key from their start to their final event, and checks what the tracker
 * returns on the way: nothing for progress or for a key that is not running, an outcome for
 * onComplete and onError.
 */
#include "serve/request_tracker.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

const char* kCancelled = "Optional(Error Domain=NSURLErrorDomain Code=-999 \"cancelled\")";

TEST(RequestTracker, ARequestEndsAtItsFinalEventWithItsOutcome) {
  RequestTracker tracker;
  tracker.started("a");
  tracker.started("b");
  for (const char* method : {"onResponse", "onData", "onDownload"}) {
    EXPECT_FALSE(tracker.onEvent(method, "a", ""));
  }
  EXPECT_EQ(tracker.running(), 2u);

  auto failed = tracker.onEvent("onError", "b", kCancelled);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->key, "b");
  EXPECT_FALSE(failed->succeeded);
  EXPECT_EQ(failed->error, kCancelled);
  EXPECT_EQ(tracker.runningKeys(), std::vector<std::string>{"a"});

  auto completed = tracker.onEvent("onComplete", "a", "");
  ASSERT_TRUE(completed);
  EXPECT_TRUE(completed->succeeded);
  EXPECT_EQ(tracker.running(), 0u);
}

TEST(RequestTracker, RequestsSharingAKeyEachEndOnceAndStrangersAreIgnored) {
  RequestTracker tracker;
  // Two starts under one key count as two requests, so the key takes two final events to end, and
  // a third yields nothing.
  tracker.started("k");
  tracker.started("k");
  tracker.started("refused");
  // Once abandoned, the key is treated like one that never started.
  tracker.abandoned("refused");
  EXPECT_FALSE(tracker.onEvent("onComplete", "refused", ""));
  EXPECT_FALSE(tracker.onEvent("onError", "never-started", "x"));
  EXPECT_TRUE(tracker.onEvent("onError", "k", kCancelled));  // the replaced one
  EXPECT_EQ(tracker.running(), 1u);
  EXPECT_TRUE(tracker.onEvent("onComplete", "k", ""));
  EXPECT_FALSE(tracker.onEvent("onComplete", "k", ""));
  EXPECT_EQ(tracker.running(), 0u);
}

}  // namespace
}  // namespace ostrel
