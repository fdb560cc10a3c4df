// Response heads written to break a client: lines that look like status lines, lengths that
// disagree, heads too large to take. Each server here is a raw one, since no ordinary server
// sends such heads.
#include <gtest/gtest.h>

#include "fixtures/raw_response_server.h"
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::RawResponseServer;

const HTTPURLResponse* httpResponse(const Recorder& recorder) {
  return dynamic_cast<const HTTPURLResponse*>(recorder.response().get());
}

// The reason underneath the task's error, "" without one.
std::string underlyingReason(const Recorder& recorder) {
  const auto error = recorder.error();
  return error && error->underlyingError() ? error->underlyingError()->localizedDescription()
                                           : std::string();
}

TEST(SessionHead, AFieldNamedLikeAStatusLineDoesNotEndARedirect) {
  RawResponseServer server;
  server.answer("/moved",
                std::string("HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n"
                            "Connection: close\r\nHTTP/1.1 200 OK: x\r\nX-Hop: first\r\n\r\n"));
  server.answer("/ok", std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n"
                                   "X-Hop: second\r\n\r\nok"));
  SessionRun run;
  run.load(server.url("/moved"));
  EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  EXPECT_EQ(run.recorder->order(), "response data complete");
  const auto* response = httpResponse(*run.recorder);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200);
  EXPECT_EQ(response->url().absoluteString(), server.url("/ok"));
  EXPECT_EQ(response->valueForHTTPHeaderField("X-Hop"), "second");
  EXPECT_FALSE(response->valueForHTTPHeaderField("HTTP/1.1 200 OK"));
  EXPECT_EQ(run.recorder->body(), "ok");
  EXPECT_EQ(server.requestPaths(), (std::vector<std::string>{"/moved", "/ok"}));
}

TEST(SessionHead, AFieldNamedLikeAStatusLineIsAField) {
  RawResponseServer server;
  server.answer("/page", std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n"
                                     "HTTP/1.1 302 Found: x\r\nLocation: /elsewhere\r\n\r\nbody"));
  SessionRun run;
  run.load(server.url("/page"));
  EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  const auto* response = httpResponse(*run.recorder);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200);
  EXPECT_EQ(response->valueForHTTPHeaderField("HTTP/1.1 302 Found"), "x");
  EXPECT_EQ(run.recorder->body(), "body");
  EXPECT_EQ(server.requestPaths(), (std::vector<std::string>{"/page"}));
}

struct LengthCase {
  const char* name;
  const char* fields;  // the Content-Length fields of a head whose body is "0123456789"
  std::optional<std::string> body;  // what the task delivers; nothing: it fails with -1011
};

void PrintTo(const LengthCase& c, std::ostream* out) {
  *out << c.name;
}

class SessionHeadLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(SessionHeadLengths, TwoDifferentLengthsAreABadServerResponse) {
  const LengthCase& c = GetParam();
  RawResponseServer server;
  server.answer("/length", std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n") + c.fields +
                               "\r\n0123456789");
  SessionRun run;
  run.load(server.url("/length"));
  if (c.body) {
    EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
    EXPECT_EQ(run.recorder->body(), *c.body);
    return;
  }
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::badServerResponse);
  EXPECT_EQ(underlyingReason(*run.recorder),
            "the response states two different lengths in Content-Length (5 and 10)");
  EXPECT_EQ(run.recorder->order(), "complete");
  EXPECT_EQ(run.recorder->body(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionHeadLengths,
    ::testing::Values(
        LengthCase{"TwoFields", "Content-Length: 5\r\nContent-Length: 10\r\n", std::nullopt},
        LengthCase{"OneList", "Content-Length: 5, 10\r\n", std::nullopt},
        LengthCase{"EqualFields", "Content-Length: 5\r\nContent-Length: 5\r\n", "01234"},
        LengthCase{"EqualList", "Content-Length: 5, 5\r\n", "01234"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct OversizedCase {
  const char* name;
  RawResponseServer::Answer answer;
  const char* reason;
};

void PrintTo(const OversizedCase& c, std::ostream* out) {
  *out << c.name;
}

class SessionHeadOversized : public ::testing::TestWithParam<OversizedCase> {};

TEST_P(SessionHeadOversized, EndsAsABadServerResponseSayingTheHeadIsTooLarge) {
  const OversizedCase& c = GetParam();
  RawResponseServer server;
  server.answer("/large", c.answer);
  SessionRun run;
  run.load(server.url("/large"));
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::badServerResponse)
      << run.recorder->error()->description();
  EXPECT_EQ(underlyingReason(*run.recorder), c.reason);
  EXPECT_EQ(run.recorder->order(), "complete");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionHeadOversized,
    ::testing::Values(
        OversizedCase{"AHundredMegabyteLine",
                      {"HTTP/1.1 200 OK\r\nX-Large: ", std::string(size_t{1} << 20, 'a'), 100,
                       "\r\nContent-Length: 0\r\n\r\n"},
                      "the response head is too large (a line over 100 KiB)"},
        OversizedCase{"AHundredThousandFields",
                      {"HTTP/1.1 200 OK\r\n", "X-F: y\r\n", 100'000, "Content-Length: 0\r\n\r\n"},
                      "the response head is too large (over 2000 fields)"},
        OversizedCase{"OneFieldMoreThanTaken",
                      {"HTTP/1.1 200 OK\r\n", "F:\r\n", 2001, "Content-Length: 0\r\n\r\n"},
                      "the response head is too large (over 2000 fields)"},
        OversizedCase{"LargeFields",
                      {"HTTP/1.1 200 OK\r\n", "X-F: " + std::string(200, 'v') + "\r\n", 1500,
                       "Content-Length: 0\r\n\r\n"},
                      "the response head is too large (over 256 KiB)"},
        OversizedCase{
            "HeadsOfTwoHopsTogether",
            {"HTTP/1.1 100 Continue\r\n", "X-Interim: " + std::string(1000, 'i') + "\r\n", 200,
             "\r\nHTTP/1.1 200 OK\r\nX-Final: " + std::string(60'000, 'f') +
                 "\r\nContent-Length: 0\r\n\r\n"},
            "the response head is too large (over 256 KiB)"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace ostrel::net::testing
