#include <gtest/gtest.h>

#include <ostrel/net/transfer/curl_transfer.h>
#include "flow_window.h"
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using detail::Transfer;
using fixtures::FixtureServer;

// Trailing: bytes after the end of the encoded data, which no decoder may take as body.
enum class Damage { none, truncate, trailing };
enum class Reader { atOnce, paused };

struct DecodingCase {
  std::string codings;
  Damage damage;
  Reader reader;
};

std::string caseName(const ::testing::TestParamInfo<DecodingCase>& info) {
  std::string name;
  for (char c : info.param.codings)
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  static const char* const damages[] = {"Whole", "Truncated", "TrailingGarbage"};
  name += std::string("_") + damages[static_cast<int>(info.param.damage)];
  name += info.param.reader == Reader::atOnce ? "_ReadAtOnce" : "_Paused";
  return name;
}

std::string damageParam(Damage damage) {
  switch (damage) {
    case Damage::none:
      return "";
    case Damage::truncate:
      return "&damage=truncate";
    case Damage::trailing:
      return "&damage=trailing";
  }
  return "";
}

void expectCannotDecode(const Recorder& recorder) {
  ASSERT_TRUE(recorder.error());
  EXPECT_EQ(recorder.error()->code(), URLError::cannotDecodeRawData)
      << recorder.error()->description();
  EXPECT_EQ(recorder.error()->localizedDescription(), "cannot decode raw data");
  ASSERT_TRUE(recorder.error()->underlyingError());
  EXPECT_FALSE(recorder.error()->underlyingError()->localizedDescription().empty());
}

class SessionDecoding : public ::testing::TestWithParam<DecodingCase> {};

// A body in each coding (and stacks of them) arrives decoded, byte for byte, whether the delegate
// reads it at once or holds the transfer paused at its window first; damaged data ends the task
// with "cannot decode raw data" and the decoder's reason, after body decoded before the damage.
TEST_P(SessionDecoding, DeliversTheDecodedBodyOrFailsToDecode) {
  const auto& param = GetParam();
  // A paused reader needs more decoded body than the window before the damage is reached; noise
  // spreads the encoded bytes evenly over the body, so three quarters of them decode to more.
  const size_t size = param.reader == Reader::paused ? (size_t{6} << 20) : 200000;
  FixtureServer server(serverOptions());
  BodyGate gate;
  SessionRun run;
  if (param.reader == Reader::paused)
    run.recorder->onData = gate.callback();
  Transfer::resetPeakUndeliveredBytes();

  auto task = run.session->dataTask(SessionRun::request(
      server.url("/encoded/" + std::to_string(size) + "?fill=noise&as=" + param.codings +
                 damageParam(param.damage))));
  task->resume();
  if (param.reader == Reader::paused) {
    ASSERT_TRUE(windowFilled());
    EXPECT_EQ(run.recorder->completions(), 0);
    gate.open();
  }
  ASSERT_TRUE(run.recorder->waitForCompletions());

  const std::string expected = FixtureServer::noiseBody(size);
  const std::string body = run.recorder->body();
  EXPECT_LE(Transfer::peakUndeliveredBytes(), Transfer::kMaxUndelivered);
  EXPECT_EQ(run.recorder->response()->expectedContentLength(), -1);
  if (param.damage == Damage::none) {
    EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
    EXPECT_EQ(run.recorder->order(), "response data complete");
  } else {
    expectCannotDecode(*run.recorder);
  }
  if (param.damage == Damage::none) {
    EXPECT_EQ(body.size(), size);
    EXPECT_TRUE(body == expected);
  } else {
    EXPECT_LE(body.size(), size);
    EXPECT_TRUE(expected.compare(0, body.size(), body) == 0) << "not a prefix of the body";
  }
  if (param.damage == Damage::truncate) {
    EXPECT_LT(body.size(), size);
  }
}

std::vector<DecodingCase> decodingCases() {
  std::vector<DecodingCase> cases;
  for (const char* codings : {"gzip", "deflate", "br", "zstd", "gzip,br", "zstd,deflate,gzip"}) {
    for (Damage damage : {Damage::none, Damage::truncate, Damage::trailing}) {
      for (Reader reader : {Reader::atOnce, Reader::paused})
        cases.push_back({codings, damage, reader});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Codings, SessionDecoding, ::testing::ValuesIn(decodingCases()), caseName);

// Zeros compress about a thousandfold (gzip -9, br, zstd -19): however much one read inflates
// to, a paused transfer holds no more decoded body than its window, and every byte still arrives.
TEST(SessionDecodingBound, ABodyThatCompressesWellStaysWithinTheWindow) {
  constexpr size_t kSize = size_t{64} << 20;
  FixtureServer server(serverOptions());
  for (const char* coding : {"gzip", "br", "zstd"}) {
    BodyGate gate;
    SessionRun run;
    run.recorder->onData = gate.callback();
    Transfer::resetPeakUndeliveredBytes();
    run.session
        ->dataTask(SessionRun::request(server.url("/encoded/" + std::to_string(kSize) +
                                                  "?fill=zeros&level=best&as=" + coding)))
        ->resume();
    // The server encodes the whole body before it sends any, and 64 MiB take a while to pass
    // under a sanitizer.
    ASSERT_TRUE(windowFilled(60s)) << coding;
    gate.open();
    ASSERT_TRUE(run.recorder->waitForCompletions(1, 120s)) << coding;
    EXPECT_FALSE(run.recorder->error()) << coding << ": " << run.recorder->error()->description();
    const std::string body = run.recorder->body();
    EXPECT_EQ(body.size(), kSize) << coding;
    EXPECT_EQ(body.find_first_not_of('\0'), std::string::npos) << coding;
    EXPECT_LE(Transfer::peakUndeliveredBytes(), Transfer::kMaxUndelivered) << coding;
  }
}

// gzip, deflate and zstd carry a checksum of the body, so one changed byte is always caught.
TEST(SessionDecodingBound, ACodingWithAChecksumCatchesAChangedByte) {
  FixtureServer server(serverOptions());
  for (const char* coding : {"gzip", "deflate", "zstd"}) {
    SessionRun run;
    run.load(server.url(std::string("/encoded/300000?fill=noise&damage=corrupt&as=") + coding));
    SCOPED_TRACE(coding);
    expectCannotDecode(*run.recorder);
    EXPECT_FALSE(run.recorder->body() == FixtureServer::noiseBody(300000));
  }
}

TEST(SessionDecodingBound, DownloadsWriteTheDecodedBody) {
  FixtureServer server(serverOptions());
  SessionRun run;
  run.download(server.url("/encoded/3000000?as=br,gzip"));
  EXPECT_FALSE(run.recorder->error());
  ASSERT_TRUE(run.recorder->downloaded());
  EXPECT_TRUE(*run.recorder->downloaded() == FixtureServer::expectedBody(3000000));
  ASSERT_FALSE(run.recorder->writes().empty());
  EXPECT_EQ(run.recorder->writes().back().total, 3000000);
  EXPECT_EQ(run.recorder->writes().back().expected, -1);
}

// Nothing is decoded when any coding is unknown; the stated length is then the body's.
TEST(SessionDecodingBound, ACodingItDoesNotKnowIsDeliveredAsItCame) {
  FixtureServer server(serverOptions());
  for (const char* codings : {"x-unknown", "gzip,x-unknown"}) {
    SessionRun run;
    run.load(server.url(std::string("/encoded/5000?as=") + codings));
    ASSERT_FALSE(run.recorder->error()) << codings;
    ASSERT_TRUE(http(run.recorder->response()));
    EXPECT_EQ(http(run.recorder->response())->valueForHTTPHeaderField("Content-Encoding"), codings);
    const std::string body = run.recorder->body();
    EXPECT_EQ(run.recorder->response()->expectedContentLength(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(body == FixtureServer::expectedBody(5000), codings == std::string("x-unknown"));
  }
}

TEST(SessionDecodingBound, AcceptEncodingListsWhatIsDecodedUnlessTheRequestSetsIt) {
  FixtureServer server(serverOptions());
  SessionRun run;
  run.load(server.url("/echo"));
  auto own = SessionRun::request(server.url("/echo"));
  own.addValue("identity", "Accept-Encoding");
  run.session->dataTask(own)->resume();
  ASSERT_TRUE(run.recorder->waitForCompletions(2));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip, deflate, br, zstd");
  EXPECT_EQ(requests[1].header("Accept-Encoding"), "identity");
}

}  // namespace
}  // namespace ostrel::net::testing