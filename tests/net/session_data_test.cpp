/*
 * Runs data tasks against a local fixture server and file URLs, and checks what the delegate sees:
 * the order of callbacks, the response, the body and the error. A SessionRun pairs a session with
 * a recorder that notes callbacks as words, such as "response data complete"; tests that must act
 * while the response is being decided install onResponse. load() starts a task and waits for it,
 * while tests that call dataTask() resume and wait themselves. The cancel tests move the
 * cancellation through a task's life, from before resume to after completion.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <ostrel/testserver/temp_directory.h>
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::FixtureServer;

struct BodyCase {
  const char* name;
  const char* path;
  // Size of the body after decoding, which for the Gzip case is not the number of bytes sent.
  size_t size;
  int64_t expectedLength;
  // True demands more than one data callback. False demands nothing, since the number of callbacks
  // for a small body may depend on timing.
  bool severalChunks;
};

class SessionBodies : public ::testing::TestWithParam<BodyCase> {};

// Each body arrives whole and in order, with the length the head states (-1 when it states none
// or the body is decoded), as a response, data, then exactly one completion without error.
TEST_P(SessionBodies, ArriveExactlyAfterTheResponse) {
  FixtureServer server(serverOptions());
  SessionRun run;
  const auto& param = GetParam();
  run.load(server.url(param.path));

  // order() names a run of data callbacks once: SeveralChunks, with chunks() above 1, yields the
  // same string as a body that came in one piece.
  EXPECT_EQ(run.recorder->order(), "response data complete");
  EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  // Compared inside EXPECT_TRUE so that a mismatch does not print bodies of up to 3,000,000 bytes.
  EXPECT_TRUE(run.recorder->body() == FixtureServer::expectedBody(param.size));
  ASSERT_TRUE(http(run.recorder->response()));
  EXPECT_EQ(http(run.recorder->response())->statusCode(), 200);
  EXPECT_EQ(run.recorder->response()->expectedContentLength(), param.expectedLength);
  if (param.severalChunks) {
    EXPECT_GT(run.recorder->chunks(), 1);
  }
  EXPECT_FALSE(run.recorder->overlapped());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SessionBodies,
    ::testing::Values(BodyCase{"InPieces", "/body/3000?piece=1000", 3000, 3000, false},
                      BodyCase{"NoLength", "/nolength/5000?piece=1000", 5000, -1, false},
                      BodyCase{"Chunked", "/chunked/7000?piece=700", 7000, -1, false},
                      BodyCase{"Gzip", "/gzip/100000", 100000, -1, false},
                      // More than one delegate chunk holds.
                      BodyCase{"SeveralChunks", "/bytes/3000000", 3000000, 3000000, true}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(SessionData, ErrorStatusesAreResponsesNotErrors) {
  FixtureServer server(serverOptions());
  for (int status : {404, 500}) {
    // A new recorder for each status, so that the 500 pass does not see the body or response of
    // the 404 pass.
    SessionRun run;
    run.load(server.url("/status/" + std::to_string(status)));
    EXPECT_FALSE(run.recorder->error());
    ASSERT_TRUE(http(run.recorder->response()));
    EXPECT_EQ(http(run.recorder->response())->statusCode(), status);
    EXPECT_EQ(run.recorder->body(), "status " + std::to_string(status));
  }
}

TEST(SessionData, SendsMethodHeadersAndBody) {
  FixtureServer server(serverOptions());
  SessionRun run;
  auto request = SessionRun::request(server.url("/echo?q=1"));
  request.setHttpMethod("PUT");
  request.addValue("one", "X-Test");
  request.addValue("two", "X-Test");
  const std::string body(2 << 20, 'b');  // large enough that curl would wait for 100-continue
  request.setHttpBody(std::vector<uint8_t>(body.begin(), body.end()));
  run.session->dataTask(request)->resume();
  ASSERT_TRUE(run.recorder->waitForCompletions());

  ASSERT_EQ(server.requestCount(), 1u);
  const auto recorded = server.requests().front();
  EXPECT_EQ(recorded.method, "PUT");
  EXPECT_EQ(recorded.target, "/echo?q=1");
  // Adding a name twice appends: had the second call replaced the first, this would read "two".
  EXPECT_EQ(recorded.header("X-Test"), "one,two");
  // curl adds "Expect: 100-continue" to large uploads by itself and then waits for the server's
  // go-ahead; the empty value shows that this was suppressed for the 2 MiB body.
  EXPECT_EQ(recorded.header("Expect"), "");
  EXPECT_EQ(recorded.body, body);
}

TEST(SessionData, FollowsRedirectsToTheFinalResponse) {
  FixtureServer server(serverOptions());
  SessionRun run;
  // The target is percent-encoded to keep its slashes inside the query value; decoded it is
  // /body/100.
  run.load(server.url("/redirect/3?to=%2Fbody%2F100"));
  EXPECT_FALSE(run.recorder->error());
  // The three redirect answers stay hidden from the delegate, which is told of the final response
  // alone.
  EXPECT_EQ(run.recorder->order(), "response data complete");
  EXPECT_TRUE(run.recorder->body() == FixtureServer::expectedBody(100));
  EXPECT_EQ(run.recorder->response()->url().absoluteString(), server.url("/body/100"));
}

TEST(SessionData, RedirectLoopFailsWithTooManyRedirects) {
  FixtureServer server(serverOptions());
  SessionRun run;
  run.load(server.url("/redirect-loop"));
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::httpTooManyRedirects);
  // The server answered every request, yet no redirect is handed over as a response when the limit
  // is hit.
  EXPECT_EQ(run.recorder->order(), "complete");
  // The first request plus 16 followed redirects; the redirect that answers the 17th request ends
  // the task.
  EXPECT_EQ(server.requestCount(), 17u);
}

TEST(SessionData, UnsupportedSchemesAndRelativeReferencesFail) {
  for (const char* text : {"ftp://127.0.0.1/file", "gopher://127.0.0.1/", "relative/path"}) {
    SessionRun run;
    run.load(text);
    ASSERT_TRUE(run.recorder->error()) << text;
    EXPECT_EQ(run.recorder->error()->code(), URLError::unsupportedURL) << text;
    EXPECT_EQ(run.recorder->order(), "complete");
  }
}

// An option curl refuses ends the task before anything is sent, naming the call and curl's
// reason: here a URL longer than curl takes.
TEST(SessionData, AnOptionTheTransportRefusesEndsTheTaskNamingIt) {
  FixtureServer server(serverOptions());
  SessionRun run;
  // The padding is 8 << 20 = 8,388,608 letters, above libcurl's limit of 8,000,000 bytes for a
  // string option.
  run.load(server.url("/body/10?pad=" + std::string(size_t{8} << 20, 'a')));
  ASSERT_TRUE(run.recorder->error());
  ASSERT_TRUE(run.recorder->error()->underlyingError());
  // The reason is taken from the linked libcurl, so the check holds when the library words it
  // differently.
  EXPECT_EQ(run.recorder->error()->underlyingError()->localizedDescription(),
            std::string("curl_easy_setopt(CURLOPT_URL): ") +
                curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
  EXPECT_EQ(run.recorder->order(), "complete");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(SessionData, ConnectionRefusedFails) {
  int port = 0;
  {
    // Exists just to obtain a port. It must be gone before the load, so that nothing listens there
    // and the connection is refused.
    FixtureServer gone(serverOptions());
    port = gone.port();
  }
  SessionRun run;
  run.load("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::cannotConnectToHost);
}

TEST(SessionData, LoadsFileURLs) {
  fixtures::TempDirectory directory;
  const std::string contents = FixtureServer::expectedBody(12345);
  // The space in the name has to be escaped in the URL and restored when the file is opened.
  const auto path = directory.write("some file.txt", contents);
  SessionRun run;
  run.session->dataTask(URLRequest(URL::fileURLWithPath(path)))->resume();
  ASSERT_TRUE(run.recorder->waitForCompletions());
  EXPECT_FALSE(run.recorder->error());
  EXPECT_EQ(run.recorder->body(), contents);
  EXPECT_EQ(run.recorder->response()->expectedContentLength(), 12345);
  // A file has no status line or header fields, so its response is not an HTTP one, though it
  // still states the length.
  EXPECT_FALSE(http(run.recorder->response()));
}

TEST(SessionCancel, BeforeResumeCompletesOnceWithCancelled) {
  FixtureServer server(serverOptions());
  SessionRun run;
  auto task = run.session->dataTask(SessionRun::request(server.url("/body/10")));
  task->cancel();
  // Resuming a cancelled task must neither start it nor complete it a second time.
  task->resume();
  ASSERT_TRUE(run.recorder->waitForCompletions());
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
  EXPECT_EQ(task->state(), TaskState::completed);
  // A request the task never made would have reached the server by the time a second task ends.
  run.load(server.url("/body/10"));
  // This one request belongs to the second task, which shares the recorder; hence the two
  // sequences in the order below.
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(run.recorder->order(), "complete response data complete");
}

TEST(SessionCancel, DuringTheResponseCallbackEndsTheTask) {
  FixtureServer server(serverOptions());
  // Without an answer, the cancel alone has to complete the task; with a late allow, the answer
  // must not bring it back and let data through.
  for (bool allowAfterCancel : {false, true}) {
    SessionRun run;
    run.recorder->onResponse = [&](const auto& task, ResponseCompletionHandler handler) {
      task->cancel();
      if (allowAfterCancel)
        handler(ResponseDisposition::allow);
    };
    run.load(server.url("/body/100000"));
    ASSERT_TRUE(run.recorder->error());
    EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
    EXPECT_EQ(run.recorder->order(), "response complete");
  }
}

TEST(SessionCancel, ResponseDispositionCancelEndsTheTask) {
  FixtureServer server(serverOptions());
  SessionRun run;
  run.recorder->onResponse = [](const auto&, ResponseCompletionHandler handler) {
    // Refusing through the answer ends the task just as task->cancel() does: the same error code
    // and no data.
    handler(ResponseDisposition::cancel);
  };
  run.load(server.url("/body/1000"));
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
  EXPECT_EQ(run.recorder->order(), "response complete");
}

// A file URL's body and end come in the pass its response does, so the transfer has finished by
// the time the delegate is asked: its answer, wherever and whenever it is given, decides the end.
TEST(SessionCancel, AnAnswerAfterTheTransportEndedDecidesTheEnd) {
  fixtures::TempDirectory directory;
  const std::string contents = FixtureServer::expectedBody(3000);
  const auto url = URL::fileURLWithPath(directory.write("body.txt", contents));
  // In cancelTaskThenAllow both calls happen inside the callback. In holdCancelTaskThenAllow the
  // handler outlives the callback, and the test thread cancels, sees the completion and only then
  // allows. With drop the callback returns without calling the handler, which must count as a
  // cancel.
  enum class Answer { allow, cancel, cancelTaskThenAllow, holdCancelTaskThenAllow, drop };
  struct Case {
    Answer answer;
    bool completes;  // with the body and no error; else cancelled without a body
    std::string order;
  };
  const Case cases[] = {
      {Answer::allow, true, "response data complete invalid"},
      {Answer::cancel, false, "response complete invalid"},
      {Answer::cancelTaskThenAllow, false, "response complete invalid"},
      {Answer::holdCancelTaskThenAllow, false, "response complete invalid"},
      {Answer::drop, false, "response complete invalid"},
  };
  for (const auto& c : cases) {
    SessionRun run;
    // Guards held, which the delegate callback fills while the test thread polls it.
    std::mutex mutex;
    ResponseCompletionHandler held;
    run.recorder->onResponse = [&](const auto& task, ResponseCompletionHandler handler) {
      switch (c.answer) {
        case Answer::allow:
          handler(ResponseDisposition::allow);
          break;
        case Answer::cancel:
          handler(ResponseDisposition::cancel);
          break;
        case Answer::cancelTaskThenAllow:
          task->cancel();
          handler(ResponseDisposition::allow);
          break;
        case Answer::holdCancelTaskThenAllow: {
          std::lock_guard lock(mutex);
          held = std::move(handler);
          break;
        }
        case Answer::drop:
          break;
      }
    };
    auto task = run.session->dataTask(URLRequest(url));
    task->resume();
    if (c.answer == Answer::holdCancelTaskThenAllow) {
      // Waits until the delegate has been asked. A cancel that came sooner could end the task
      // before its response callback, and the order would lack "response".
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return held != nullptr;
      }));
      task->cancel();
      // The completion has to come while the answer is still outstanding; the allow that follows
      // finds a finished task and must change nothing.
      ASSERT_TRUE(run.recorder->waitForCompletions());
      std::lock_guard lock(mutex);
      held(ResponseDisposition::allow);
    }
    ASSERT_TRUE(run.recorder->waitForCompletions());
    // Makes the count below final: a second completion caused by the late answer would be recorded
    // ahead of "invalid".
    run.session->finishTasksAndInvalidate();
    ASSERT_TRUE(run.recorder->waitForInvalidation());
    EXPECT_EQ(run.recorder->completions(), 1);
    EXPECT_EQ(run.recorder->order(), c.order);
    EXPECT_EQ(task->state(), TaskState::completed);
    if (c.completes) {
      EXPECT_FALSE(run.recorder->error());
      EXPECT_EQ(run.recorder->body(), contents);
    } else {
      ASSERT_TRUE(run.recorder->error());
      EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
      EXPECT_EQ(run.recorder->body(), "");
    }
  }
}

TEST(SessionCancel, WhileRunningAndAfterFinish) {
  FixtureServer server(serverOptions());
  SessionRun run;
  auto stalled = run.session->dataTask(SessionRun::request(server.url("/stall-headers")));
  stalled->resume();
  // Ensures that the cancel hits a transfer in flight: the server has the request but is holding
  // back the headers.
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  stalled->cancel();
  ASSERT_TRUE(run.recorder->waitForCompletions(1));
  EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
  EXPECT_NE(run.recorder->error()->description().find("Code=-999"), std::string::npos);

  auto finished = run.load(server.url("/body/10"));
  finished->cancel();
  stalled->cancel();
  // Anything these cancels queued would come before the invalidation.
  run.session->finishTasksAndInvalidate();
  ASSERT_TRUE(run.recorder->waitForInvalidation());
  // One for each task: cancelling them again after they ended adds nothing.
  EXPECT_EQ(run.recorder->completions(), 2);
  // error() tells of the latest completion, so the cancelled error of the stalled task no longer
  // shows once the second task has succeeded.
  EXPECT_FALSE(run.recorder->error());
  EXPECT_EQ(finished->state(), TaskState::completed);
}

}  // namespace
}  // namespace ostrel::net::testing
