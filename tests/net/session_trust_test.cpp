#include <gtest/gtest.h>

#include <ostrel/net/transfer/trust_cache.h>
#include <ostrel/testserver/certificates.h>
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::FixtureServer;
using fixtures::TestCertificates;
using fixtures::Tls;

class SessionTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(TrustStore::addAnchorsPEM(TestCertificates::get().ca.certificatePEM));
  }
};

// The delegate sees the peer's chain, leaf first, for the host and port of the request; default
// handling accepts a chain that leads to an anchor.
TEST_F(SessionTrust, DefaultHandlingAcceptsATrustedServer) {
  for (Tls tls : {Tls::leaf, Tls::chainedLeaf}) {
    FixtureServer server(serverOptions(tls));
    SessionRun run;
    run.load(server.url("/body/100"));
    EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
    EXPECT_EQ(run.recorder->order(), "response data complete");

    const auto challenges = run.recorder->challenges();
    ASSERT_EQ(challenges.size(), 1u);
    const auto& space = challenges[0].protectionSpace();
    EXPECT_EQ(space.authenticationMethod(), NSURLAuthenticationMethodServerTrust);
    EXPECT_EQ(space.host(), "127.0.0.1");
    EXPECT_EQ(space.port(), server.port());
    ASSERT_TRUE(space.serverTrust());
    EXPECT_EQ(space.serverTrust()->host(), "127.0.0.1");
    const auto& chain = space.serverTrust()->certificateChain();
    ASSERT_EQ(chain.size(), tls == Tls::leaf ? 1u : 2u);
    const auto& leaf =
        tls == Tls::leaf ? TestCertificates::get().leaf : TestCertificates::get().chainedLeaf;
    EXPECT_EQ(chain[0], leaf.certificateDER);
  }
}

struct RefusedCase {
  const char* name;
  Tls tls;
};

class SessionTrustRefused : public SessionTrust,
                            public ::testing::WithParamInterface<RefusedCase> {};

// A refused server gets no request at all, and the task ends with one TLS error.
TEST_P(SessionTrustRefused, FailsWithoutSendingTheRequest) {
  FixtureServer server(serverOptions(GetParam().tls));
  SessionRun run;
  run.load(server.url("/echo"));
  ASSERT_TRUE(run.recorder->error());
  const long code = run.recorder->error()->code();
  EXPECT_TRUE(code == URLError::serverCertificateUntrusted ||
              code == URLError::secureConnectionFailed)
      << run.recorder->error()->description();
  EXPECT_EQ(run.recorder->order(), "complete");
  EXPECT_EQ(server.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Certificates, SessionTrustRefused,
                         ::testing::Values(RefusedCase{"Expired", Tls::expired},
                                           RefusedCase{"WrongHost", Tls::wrongHost},
                                           RefusedCase{"SelfSigned", Tls::selfSigned}),
                         [](const auto& testCase) { return testCase.param.name; });

TEST_F(SessionTrust, ACredentialForTheTrustAcceptsAnyServer) {
  FixtureServer server(serverOptions(Tls::selfSigned));
  SessionRun run;
  run.recorder->onChallenge = [](const AuthenticationChallenge& challenge,
                                 ChallengeCompletionHandler handler) {
    handler(AuthChallengeDisposition::useCredential,
            URLCredential::forTrust(challenge.protectionSpace().serverTrust()));
  };
  run.load(server.url("/body/10"));
  EXPECT_FALSE(run.recorder->error());
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(SessionTrust, CancellingTheChallengeCancelsTheTask) {
  FixtureServer server(serverOptions(Tls::leaf));
  SessionRun run;
  run.recorder->onChallenge = [](const AuthenticationChallenge&,
                                 ChallengeCompletionHandler handler) {
    handler(AuthChallengeDisposition::cancelAuthenticationChallenge, nullptr);
  };
  run.load(server.url("/body/10"));
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
  EXPECT_EQ(server.requestCount(), 0u);
}

// A task cancelled while its challenge waits for an answer ends at once, without its request;
// the I/O thread that waited serves other transfers again.
TEST_F(SessionTrust, CancelWhileTheChallengeIsPendingEndsTheTask) {
  FixtureServer server(serverOptions(Tls::leaf));
  std::mutex mutex;
  std::vector<ChallengeCompletionHandler> held;
  SessionRun run;
  run.recorder->onChallenge = [&](const AuthenticationChallenge&,
                                  ChallengeCompletionHandler handler) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(handler));
  };
  auto task = run.session->dataTask(SessionRun::request(server.url("/body/10")));
  task->resume();
  ASSERT_TRUE(eventually([&] { return !run.recorder->challenges().empty(); }));
  task->cancel();
  ASSERT_TRUE(run.recorder->waitForCompletions(1, 5s));
  EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
  EXPECT_EQ(server.requestCount(), 0u);

  // An answer that comes too late changes nothing.
  std::lock_guard lock(mutex);
  for (auto& handler : held)
    handler(AuthChallengeDisposition::performDefaultHandling, nullptr);
  EXPECT_EQ(run.recorder->completions(), 1);
}

// A server that asks for a client certificate gets none; the delegate hears of the request as a
// challenge without a server trust, after the server-trust one.
TEST_F(SessionTrust, AClientCertificateRequestIsAChallengeWithoutTrust) {
  auto options = serverOptions(Tls::leaf);
  options.requestClientCertificate = true;
  FixtureServer server(options);
  SessionRun run;
  run.recorder->onChallenge = [](const AuthenticationChallenge& challenge,
                                 ChallengeCompletionHandler handler) {
    if (challenge.protectionSpace().serverTrust()) {
      handler(AuthChallengeDisposition::performDefaultHandling, nullptr);
    } else {
      handler(AuthChallengeDisposition::useCredential, nullptr);
    }
  };
  run.load(server.url("/body/10"));
  EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();

  const auto challenges = run.recorder->challenges();
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_EQ(challenges[0].protectionSpace().authenticationMethod(),
            NSURLAuthenticationMethodServerTrust);
  EXPECT_EQ(challenges[1].protectionSpace().authenticationMethod(),
            NSURLAuthenticationMethodClientCertificate);
  EXPECT_FALSE(challenges[1].protectionSpace().serverTrust());
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_FALSE(server.requests()[0].clientCertificate);
}

// A server that refuses to go on without a client certificate ends the connection as the request
// goes out (TLS 1.3: its alert comes after the client's handshake is over): the task fails with
// -1206, whether the write or the read of the response saw the end. Every round is a connection of
// its own, so that both timings get their chance.
TEST_F(SessionTrust, AServerThatRequiresAClientCertificateFailsWithMinus1206) {
  auto options = serverOptions(Tls::leaf);
  options.requireClientCertificate = true;
  options.keepAliveTimeoutSeconds = 0;
  FixtureServer server(options);
  for (int round = 0; round < 20; ++round) {
    SessionRun run;
    run.load(server.url("/body/" + std::to_string(100000 + round)));
    ASSERT_TRUE(run.recorder->error()) << round;
    EXPECT_EQ(run.recorder->error()->code(), URLError::clientCertificateRequired)
        << run.recorder->error()->description();
    EXPECT_EQ(run.recorder->error()->localizedDescription(),
              "The server requires a client certificate.");
    // A server trust challenge, then the client certificate one, for each connection (libcurl
    // tries a fresh one once when the first ends before any answer).
    const auto challenges = run.recorder->challenges();
    ASSERT_GE(challenges.size(), 2u) << round;
    EXPECT_EQ(challenges.back().protectionSpace().authenticationMethod(),
              NSURLAuthenticationMethodClientCertificate)
        << round;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// Every request is challenged, also on a reused connection, but the chain it shows is evaluated
// once: the second request's default handling takes the kept evaluation.
TEST_F(SessionTrust, ARequestOnAReusedConnectionCostsNoFreshEvaluation) {
  FixtureServer server(serverOptions(Tls::leaf));
  SessionRun run;
  run.load(server.url("/body/10"));
  ASSERT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  const auto hits = detail::TrustCache::shared().hits();
  run.load(server.url("/body/20"));
  ASSERT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  EXPECT_EQ(run.recorder->challenges().size(), 2u);
  EXPECT_EQ(detail::TrustCache::shared().hits(), hits + 1);
}

// The loop waits for the answer to a server-trust challenge, so where the delegate queue lets its
// posters run idle items the loop thread runs the challenge itself, as the queue's own item; a
// queue made without the option gets it on a worker. Both on a fresh connection and on the one
// the first request left open, each request in a session of its own.
TEST_F(SessionTrust, AChallengeRunsOnTheLoopOnlyWhereTheQueueAllows) {
  struct Case {
    const char* name;
    dispatch::SerialQueueOptions options;
    int onLoop;  // of the two challenges
  };
  const Case cases[] = {
      {"allowed", {.runsOnIdlePoster = true}, 2},
      {"plain queue", {}, 0},
  };
  FixtureServer server(serverOptions(Tls::leaf));
  for (const Case& c : cases) {
    ChallengeThreads threads;
    for (const char* path : {"/body/10", "/body/20"})
      threads.load(server.url(path), c.options);
    EXPECT_EQ(threads.onLoop, c.onLoop) << c.name;
    EXPECT_EQ(threads.offQueue, 0) << c.name;
  }
}

TEST_F(SessionTrust, PlainHTTPIsNeverChallenged) {
  FixtureServer server(serverOptions());
  SessionRun run;
  run.load(server.url("/body/10"));
  EXPECT_FALSE(run.recorder->error());
  EXPECT_TRUE(run.recorder->challenges().empty());
}

}  // namespace
}  // namespace ostrel::net::testing