/*
 * Checks which cookies sessions keep and send, by logging in at a fixture server and reading who a
 * later page greets: "hello alice" when the cookie arrived, "who are you?" when none did. Separate
 * sessions make the login and the later request, so a cookie can pass between them only through
 * the store they share. The first test works on the process-wide store and empties it by logging
 * out; the redirect and settings tests bring their own. The last test covers the default header
 * fields instead.
 */
#include <gtest/gtest.h>

#include <ostrel/net/cookies/http_cookie_storage.h>
#include <ostrel/net/transfer/default_header_fields.h>
#include <ostrel/net/transfer/io_loop.h>
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::FixtureServer;

URLSessionConfiguration withStore(const std::shared_ptr<HTTPCookieStorage>& store) {
  auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  configuration.setCookieStorage(store);
  return configuration;
}

// Uses a new session with the default setup, so the answer reflects the shared store. The check is
// an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::string bodyOf(const std::string& url) {
  SessionRun run;
  run.load(url);
  EXPECT_FALSE(run.recorder->error());
  return run.recorder->body();
}

// A login in one session is known to every later session of the process, whichever I/O loop its
// tasks run on: tasks held at once go to the loop with the fewest transfers, so these spread over
// every loop, and each carries the cookie.
TEST(SessionCookies, ALoginIsKnownToOtherSessionsOnEveryLoop) {
  FixtureServer server(serverOptions());
  EXPECT_EQ(URLSessionConfiguration::defaultSessionConfiguration().cookieStorage(),
            HTTPCookieStorage::shared());
  SessionRun login;
  login.load(server.url("/login?user=alice"));
  ASSERT_EQ(login.recorder->body(), "welcome alice");

  const auto cookies = HTTPCookieStorage::shared()->cookiesForURL(*URL::parse(server.url("/")));
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "session");
  EXPECT_EQ(cookies[0].value, "id-alice");
  EXPECT_TRUE(cookies[0].httpOnly);

  // With a single loop the test could not show that loops share the cookie.
  ASSERT_GE(detail::IoLoop::count(), 2u);
  // Two tasks per loop: with 4 loops, 8 tasks, enough to reach each loop twice when they overlap.
  const int kTasks = static_cast<int>(2 * detail::IoLoop::count());
  SessionRun later;
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks.push_back(later.session->dataTask(SessionRun::request(server.url("/private"))));
  for (const auto& task : tasks)
    task->resume();
  ASSERT_TRUE(later.recorder->waitForCompletions(kTasks));
  for (const auto& task : tasks) {
    ASSERT_TRUE(http(task->response()));
    EXPECT_EQ(http(task->response())->statusCode(), 200);
  }
  // The recorder joins the bodies of all tasks. They are identical, so the order in which the
  // tasks finish does not matter: two tasks would give "hello alicehello alice".
  std::string expected;
  for (int i = 0; i < kTasks; ++i)
    expected += "hello alice";
  EXPECT_EQ(later.recorder->body(), expected);
  for (const auto& request : server.requests()) {
    if (request.path == "/private") {
      EXPECT_EQ(request.header("Cookie"), "session=id-alice");
    }
  }

  // Nothing here deletes the cookie directly, so the answer to /logout has to. It also leaves the
  // shared store empty for later tests in the process.
  SessionRun logout;
  logout.load(server.url("/logout"));
  EXPECT_TRUE(HTTPCookieStorage::shared()->cookies().empty());
  EXPECT_EQ(bodyOf(server.url("/private")), "who are you?");
}

// A cookie set by a redirect goes with the hop it redirects to.
TEST(SessionCookies, ACookieSetOnARedirectGoesWithTheNextHop) {
  FixtureServer server(serverOptions());
  SessionRun run(withStore(std::make_shared<HTTPCookieStorage>()));
  run.load(server.url("/login-redirect?user=bob"));
  // The name stands only in the first URL, so this greeting proves that the cookie was stored
  // before the next hop was sent.
  EXPECT_EQ(run.recorder->body(), "hello bob");
}

struct CookieSettingCase {
  const char* name;
  bool shouldSetCookies;
  // When false, the configuration gets a null store, and the test's own store must stay empty.
  bool withStore;
  const char* ownCookie;  // the request's own Cookie field, or null
  const char* expectedBody;
  size_t storedAfterLogin;
};

class SessionCookieSettings : public ::testing::TestWithParam<CookieSettingCase> {};

// What the configuration and the request say decides what is sent and what is kept.
TEST_P(SessionCookieSettings, DecideWhatIsSentAndKept) {
  const auto& param = GetParam();
  FixtureServer server(serverOptions());
  auto store = std::make_shared<HTTPCookieStorage>();
  auto configuration = withStore(param.withStore ? store : nullptr);
  configuration.setHTTPShouldSetCookies(param.shouldSetCookies);

  // Both sessions are built from one configuration and so share its store, but nothing else that
  // the test sets up.
  SessionRun login(configuration);
  login.load(server.url("/login?user=alice"));
  EXPECT_EQ(store->cookies().size(), param.storedAfterLogin);

  SessionRun run(configuration);
  auto request = SessionRun::request(server.url("/private"));
  // In OwnFieldWins the store holds id-alice while the request names id-carol; "hello carol" shows
  // that the request's field is the one sent.
  if (param.ownCookie)
    request.addValue(param.ownCookie, "Cookie");
  run.session->dataTask(request)->resume();
  ASSERT_TRUE(run.recorder->waitForCompletions());
  EXPECT_EQ(run.recorder->body(), param.expectedBody);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionCookieSettings,
    ::testing::Values(CookieSettingCase{"Kept", true, true, nullptr, "hello alice", 1},
                      CookieSettingCase{"TurnedOff", false, true, nullptr, "who are you?", 0},
                      CookieSettingCase{"NoStore", true, false, nullptr, "who are you?", 0},
                      CookieSettingCase{"OwnFieldWins", true, true, "session=id-carol",
                                        "hello carol", 1}),
    [](const auto& testCase) { return testCase.param.name; });

// Requests name the client and what it accepts unless they say otherwise.
TEST(SessionDefaultFields, AreSentUnlessTheRequestSetsThem) {
  FixtureServer server(serverOptions());
  SessionRun plain;
  plain.load(server.url("/echo"));
  SessionRun own;
  auto request = SessionRun::request(server.url("/echo"));
  // Lower case on purpose: the field must still replace the default User-Agent, and the count at
  // the end shows that the two are not sent side by side.
  request.addValue("probe/1", "user-agent");
  request.addValue("text/plain", "Accept");
  own.session->dataTask(request)->resume();
  ASSERT_TRUE(own.recorder->waitForCompletions());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("User-Agent"), defaultUserAgent());
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_EQ(requests[1].header("User-Agent"), "probe/1");
  EXPECT_EQ(requests[1].header("Accept"), "text/plain");
  EXPECT_EQ(requests[1].headers.count("User-Agent"), 1u);
}

}  // namespace
}  // namespace ostrel::net::testing
