// The transfer's states seen from outside: the changes a transfer goes through, a cancel in each
// state ending the task with -999 and nothing after it, and how many jobs its callbacks take on
// the delegate queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include <ostrel/dispatch/serial_queue.h>
#include <ostrel/net/transfer/curl_transfer.h>
#include <ostrel/testserver/temp_directory.h>
#include "flow_window.h"
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using detail::Transfer;
using State = detail::TransferState;
using fixtures::FixtureServer;

// The changes a transfer may make: forward through the states, and to finished from any state
// but finished (a cancel, a failure).
bool allowedMove(State from, State to) {
  static const std::set<std::pair<State, State>> forward = {
      {State::created, State::requesting},
      {State::requesting, State::awaitingDisposition},
      {State::requesting, State::receiving},
      {State::awaitingDisposition, State::receiving},
      {State::awaitingDisposition, State::endedAwaitingDisposition},
      {State::receiving, State::draining},
      {State::endedAwaitingDisposition, State::draining},
  };
  return forward.contains({from, to}) || (to == State::finished && from != State::finished);
}

// Records every state change while it lives, and whether each was one of the allowed moves.
class StateTrace {
 public:
  StateTrace() {
    detail::setTransferStateTracer([this](uint64_t id, State from, State to) {
      std::lock_guard lock(mutex_);
      changes_.push_back({id, from, to});
      allowed_ = allowed_ && allowedMove(from, to);
    });
  }
  ~StateTrace() { detail::setTransferStateTracer(nullptr); }

  // Waits until a transfer has entered `state`.
  bool reached(State state) {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return std::any_of(changes_.begin(), changes_.end(),
                         [&](const Change& change) { return change.to == state; });
    });
  }
  // The states the transfers went through, in order, starting from the first one left.
  std::vector<State> path() {
    std::lock_guard lock(mutex_);
    std::vector<State> states;
    for (const auto& change : changes_) {
      if (states.empty())
        states.push_back(change.from);
      states.push_back(change.to);
    }
    return states;
  }
  bool allChangesAllowed() {
    std::lock_guard lock(mutex_);
    return allowed_;
  }

 private:
  struct Change {
    uint64_t id;
    State from;
    State to;
  };
  std::mutex mutex_;
  std::vector<Change> changes_;
  bool allowed_ = true;
};

// The table the transfer asserts against is the one above, pair by pair.
TEST(TransferStates, TheMovesAllowedAreTheForwardOnesAndToFinished) {
  const State states[] = {State::created,
                          State::requesting,
                          State::awaitingDisposition,
                          State::receiving,
                          State::endedAwaitingDisposition,
                          State::draining,
                          State::finished};
  for (const State from : states) {
    for (const State to : states) {
      EXPECT_EQ(detail::mayMove(from, to), allowedMove(from, to))
          << detail::nameOf(from) << " -> " << detail::nameOf(to);
    }
  }
}

// When the delegate answers decides the path: before the body has ended (the server holds the
// rest until the transfer is receiving); after the response reached the delegate, held while
// the rest arrives (draining once allowed); after a transport that ended in the pass its head came
// in (the transfer finishes before the delegate has the response, and the answer completes the
// task), or, when the head came in a pass of its own, as held over the end; a download asks
// nothing.
TEST(TransferStates, ATaskGoesThroughEachStateInOrder) {
  enum class Answer { beforeTheEnd, heldOverTheEnd, afterTheEnd, none };
  struct Case {
    std::string path;
    Answer answer;
    std::vector<std::vector<State>> paths;  // any one of them
  };
  const std::vector<State> heldOverTheEndPath{State::created,
                                              State::requesting,
                                              State::awaitingDisposition,
                                              State::endedAwaitingDisposition,
                                              State::draining,
                                              State::finished};
  const std::vector<State> endedFirstPath{State::created, State::requesting,
                                          State::awaitingDisposition,
                                          State::endedAwaitingDisposition, State::finished};
  const Case cases[] = {
      {"/stall/100000?after=1000",
       Answer::beforeTheEnd,
       {{State::created, State::requesting, State::awaitingDisposition, State::receiving,
         State::finished}}},
      {"/stall/100000?after=1000", Answer::heldOverTheEnd, {heldOverTheEndPath}},
      {"/body/1000", Answer::afterTheEnd, {endedFirstPath, heldOverTheEndPath}},
      {"/redirect/2", Answer::afterTheEnd, {endedFirstPath, heldOverTheEndPath}},
      {"/body/1000",
       Answer::none,
       {{State::created, State::requesting, State::receiving, State::finished}}},
  };
  for (const auto& c : cases) {
    // A server each: released stalls stay released.
    FixtureServer server(serverOptions());
    StateTrace trace;
    SessionRun run;
    std::mutex mutex;
    std::vector<ResponseCompletionHandler> heldAnswers;
    if (c.answer == Answer::afterTheEnd || c.answer == Answer::heldOverTheEnd) {
      run.recorder->onResponse = [&](const auto&, ResponseCompletionHandler handler) {
        std::lock_guard lock(mutex);
        heldAnswers.push_back(std::move(handler));
      };
    }
    const auto url = server.url(c.path);
    if (c.answer == Answer::none) {
      run.session->downloadTask(SessionRun::request(url))->resume();
    } else {
      run.session->dataTask(SessionRun::request(url))->resume();
    }
    if (c.answer == Answer::beforeTheEnd) {
      ASSERT_TRUE(trace.reached(State::receiving)) << c.path;
      server.releaseStalls();
    }
    const auto answerHeld = [&] {
      return eventually([&] {
        std::lock_guard lock(mutex);
        return heldAnswers.size() == 1;
      });
    };
    if (c.answer == Answer::heldOverTheEnd) {
      ASSERT_TRUE(answerHeld()) << c.path;
      server.releaseStalls();
    }
    if (c.answer == Answer::afterTheEnd || c.answer == Answer::heldOverTheEnd) {
      ASSERT_TRUE(trace.reached(State::endedAwaitingDisposition)) << c.path;
      ASSERT_TRUE(answerHeld()) << c.path;
      std::lock_guard lock(mutex);
      heldAnswers.front()(ResponseDisposition::allow);
    }
    ASSERT_TRUE(run.recorder->waitForCompletions()) << c.path;
    EXPECT_FALSE(run.recorder->error()) << c.path;
    EXPECT_THAT(c.paths, ::testing::Contains(trace.path())) << c.path;
    EXPECT_TRUE(trace.allChangesAllowed());
  }
}

enum class Where {
  requesting,
  awaitingDisposition,
  endedAwaitingDisposition,
  receiving,
  heldByTheWindow,
  draining
};

struct CancelCase {
  Where where;
  const char* path;
  State state;
};

std::string cancelCaseName(const ::testing::TestParamInfo<CancelCase>& info) {
  static const char* const names[] = {
      "Requesting", "AwaitingDisposition", "EndedAwaitingDisposition",
      "Receiving",  "HeldByTheWindow",     "Draining"};
  return names[static_cast<int>(info.param.where)];
}

class CancelInEachState : public ::testing::TestWithParam<CancelCase> {};

// However far a transfer has come, a cancel ends it at once with -999, the last change is to
// finished, and no callback follows the completion.
TEST_P(CancelInEachState, EndsTheTaskWithCancelled) {
  const auto& param = GetParam();
  FixtureServer server(serverOptions());
  StateTrace trace;
  BodyGate gate;
  SessionRun run;
  std::vector<ResponseCompletionHandler> heldAnswers;
  if (param.where == Where::awaitingDisposition || param.where == Where::endedAwaitingDisposition) {
    run.recorder->onResponse = [&](const auto&, ResponseCompletionHandler handler) {
      heldAnswers.push_back(std::move(handler));
    };
  }
  if (param.where == Where::heldByTheWindow || param.where == Where::draining)
    run.recorder->onData = gate.callback();
  Transfer::resetPeakUndeliveredBytes();

  auto task = run.session->dataTask(SessionRun::request(server.url(param.path)));
  task->resume();
  ASSERT_TRUE(trace.reached(param.state));
  if (param.where == Where::heldByTheWindow) {
    ASSERT_TRUE(windowFilled());
  }
  task->cancel();
  // The transfer ends on its loop at once; its completion waits behind a delegate that is held.
  ASSERT_TRUE(trace.reached(State::finished));
  gate.open();
  ASSERT_TRUE(run.recorder->waitForCompletions());

  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
  const auto path = trace.path();
  ASSERT_GE(path.size(), 2u);
  EXPECT_EQ(path[path.size() - 2], param.state);
  EXPECT_EQ(path.back(), State::finished);
  EXPECT_TRUE(trace.allChangesAllowed());
  const std::string order = run.recorder->order();
  EXPECT_EQ(order.substr(order.rfind(' ') + 1), "complete") << order;
}

INSTANTIATE_TEST_SUITE_P(
    States, CancelInEachState,
    ::testing::Values(
        CancelCase{Where::requesting, "/stall-headers", State::requesting},
        // The server holds the rest of the body, so the transport cannot end first.
        CancelCase{Where::awaitingDisposition, "/stall/100000?after=1000",
                   State::awaitingDisposition},
        CancelCase{Where::endedAwaitingDisposition, "/body/1000", State::endedAwaitingDisposition},
        CancelCase{Where::receiving, "/stall/1000000?after=65536", State::receiving},
        CancelCase{Where::heldByTheWindow, "/bytes/67108864", State::receiving},
        CancelCase{Where::draining, "/encoded/16777216?fill=zeros&as=zstd", State::draining}),
    cancelCaseName);

// A delegate queue that counts the jobs it is given.
class CountingQueue final : public dispatch::SerialQueue {
 public:
  void async(dispatch::WorkItem work) override {
    ++jobs;
    inner_->async(std::move(work));
  }
  bool isCurrent() const override { return inner_->isCurrent(); }
  const std::string& label() const override { return inner_->label(); }

  std::atomic<int> jobs{0};

 private:
  std::shared_ptr<dispatch::SerialQueue> inner_ = dispatch::SerialQueue::make("counting");
};

// What a transfer that ends within one loop pass has for the delegate goes as one job: a small
// download's write, its file and its completion (a body of one piece arrives in one pass, and a
// download waits on no answer from the delegate).
TEST(TransferHandOver, CallbacksOfOnePassGoAsOneJob) {
  FixtureServer server(serverOptions());
  for (int round = 0; round < 3; ++round) {
    auto queue = std::make_shared<CountingQueue>();
    auto recorder = std::make_shared<Recorder>();
    auto session =
        URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), recorder, queue);
    session->downloadTask(SessionRun::request(server.url("/body/1000?piece=1000")))->resume();
    ASSERT_TRUE(recorder->waitForCompletions());
    EXPECT_FALSE(recorder->error());
    EXPECT_EQ(recorder->order(), "write finish complete");
    EXPECT_EQ(queue->jobs, 1);
  }
}

// A Recorder that also notes, for each callback, whether it ran on an I/O loop's thread and
// whether on the session's delegate queue.
class ThreadNotingRecorder final : public Recorder {
 public:
  std::shared_ptr<dispatch::SerialQueue> queue;

  void didReceiveResponse(const std::shared_ptr<URLSession>& session,
                          const std::shared_ptr<URLSessionDataTask>& task,
                          const std::shared_ptr<const URLResponse>& response,
                          ResponseCompletionHandler completionHandler) override {
    note();
    Recorder::didReceiveResponse(session, task, response, std::move(completionHandler));
  }
  void didReceiveData(const std::shared_ptr<URLSession>& session,
                      const std::shared_ptr<URLSessionDataTask>& task,
                      std::vector<uint8_t> data) override {
    note();
    Recorder::didReceiveData(session, task, std::move(data));
  }
  void didCompleteWithError(const std::shared_ptr<URLSession>& session,
                            const std::shared_ptr<URLSessionTask>& task,
                            const std::optional<Error>& error) override {
    note();
    Recorder::didCompleteWithError(session, task, error);
  }

  int onLoop() const { return onLoop_; }
  int offQueue() const { return offQueue_; }

 private:
  void note() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string_view(name).starts_with("ostrel-io-"))
      ++onLoop_;
    if (!queue->isCurrent())
      ++offQueue_;
  }

  std::atomic<int> onLoop_{0};
  std::atomic<int> offQueue_{0};
};

// A file URL's body and end come in the pass of its response, so the task ends with its first
// job. Where the delegate queue allows it and the body is small, the loop runs that job itself:
// the response, the body and the completion its answer queues, each on the delegate queue. A
// queue made without the option, or a body over one chunk, goes to a worker.
TEST(TransferHandOver, ASmallResponsesLastJobRunsOnTheLoopOnlyWhereTheQueueAllows) {
  struct Case {
    const char* name;
    dispatch::SerialQueueOptions options;
    size_t size;
    int onLoop;  // of the three callbacks
  };
  const Case cases[] = {
      {"allowed, small", {.runsOnIdlePoster = true}, 3000, 3},
      {"plain queue, small", {}, 3000, 0},
      {"allowed, over a chunk", {.runsOnIdlePoster = true}, Transfer::kMaxChunk + 1000, 0},
  };
  fixtures::TempDirectory directory;
  for (const Case& c : cases) {
    const std::string contents = FixtureServer::expectedBody(c.size);
    const auto url = URL::fileURLWithPath(directory.write("body.txt", contents));
    auto recorder = std::make_shared<ThreadNotingRecorder>();
    recorder->queue = dispatch::SerialQueue::make("noting", c.options);
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(),
                                    recorder, recorder->queue);
    session->dataTask(URLRequest(url))->resume();
    ASSERT_TRUE(recorder->waitForCompletions()) << c.name;
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(recorder->waitForInvalidation()) << c.name;
    EXPECT_FALSE(recorder->error()) << c.name;
    EXPECT_EQ(recorder->body(), contents) << c.name;
    EXPECT_EQ(recorder->order(), "response data complete invalid") << c.name;
    EXPECT_EQ(recorder->onLoop(), c.onLoop) << c.name;
    EXPECT_EQ(recorder->offQueue(), 0) << c.name;
    EXPECT_FALSE(recorder->overlapped()) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::net::testing