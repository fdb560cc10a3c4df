#include <gtest/gtest.h>

#include <ostrel/net/resumption/download_resumption.h>

namespace ostrel::net::detail {
namespace {

const ResumeData kData{"http://127.0.0.1:1/f", 1000, "\"v1\"", 5000, "/nowhere/partial"};

struct HeadCase {
  const char* name;
  int status;
  HeaderFields fields;
  bool startsOver;
  int64_t resumedAt;
  int64_t expectedTotal;
};

class ResumedHeads : public ::testing::TestWithParam<HeadCase> {};

// A download from resume data goes on only on a 206 whose range starts at its offset.
TEST_P(ResumedHeads, ContinueOrStartOver) {
  const auto& param = GetParam();
  DownloadResumption resumption(kData, true);
  EXPECT_EQ(resumption.requestFields(),
            (HeaderFields{{"Range", "bytes=1000-"}, {"If-Range", "\"v1\""}}));
  const auto outcome = resumption.onResponse(param.status, param.fields);
  EXPECT_EQ(outcome.startsOver, param.startsOver);
  EXPECT_EQ(outcome.resumedAt, param.resumedAt);
  EXPECT_EQ(resumption.offset(), param.resumedAt);
  EXPECT_EQ(resumption.expectedTotal(), param.expectedTotal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResumedHeads,
    ::testing::Values(
        HeadCase{"RangeAtTheOffset",
                 206,
                 {{"ETag", "\"v1\""}, {"content-range", "bytes 1000-4999/5000"}},
                 false,
                 1000,
                 5000},
        HeadCase{"UnknownTotalKeepsTheOldOne",
                 206,
                 {{"Content-Range", "bytes 1000-4999/*"}},
                 false,
                 1000,
                 5000},
        HeadCase{"RangeElsewhere", 206, {{"Content-Range", "bytes 0-4999/5000"}}, true, 0, -1},
        HeadCase{"WholeBody", 200, {{"ETag", "\"v2\""}, {"Content-Length", "6000"}}, true, 0, 6000},
        HeadCase{"EncodedBody",
                 200,
                 {{"Content-Length", "60"}, {"Content-Encoding", "gzip"}},
                 true,
                 0,
                 -1},
        HeadCase{"EncodedRange",
                 206,
                 {{"Content-Range", "bytes 1000-4999/5000"}, {"Content-Encoding", "gzip"}},
                 true,
                 0,
                 -1},
        HeadCase{"NotARangeAnswer", 416, {{"Content-Range", "bytes */5000"}}, true, 0, -1}),
    [](const auto& testCase) { return testCase.param.name; });

struct RetryCase {
  const char* name;
  HeaderFields fields;
  long errorCode;
  bool resumesItself;
  bool retries;
};

class BrokenAttempts : public ::testing::TestWithParam<RetryCase> {};

Error errorWithCode(long code) {
  return Error::url(code, "http://127.0.0.1:1/f", "", 0, "");
}

// A broken download goes on by itself only when its bytes can be joined to the rest.
TEST_P(BrokenAttempts, GoOnOnlyWithAStrongTagAndRanges) {
  const auto& param = GetParam();
  DownloadResumption resumption(param.resumesItself);
  EXPECT_TRUE(resumption.requestFields().empty());
  resumption.onResponse(200, param.fields);
  const auto now = Clock::now();
  const auto at = resumption.retryAt(errorWithCode(param.errorCode), 700, "/p", now);
  ASSERT_EQ(at.has_value(), param.retries);
  if (!at)
    return;
  EXPECT_EQ(*at - now, DownloadResumption::kFirstBackoff);
  EXPECT_EQ(resumption.offset(), 700);
  EXPECT_EQ(resumption.partialFile(), "/p");
  EXPECT_EQ(resumption.requestFields(),
            (HeaderFields{{"Range", "bytes=700-"}, {"If-Range", "\"v1\""}}));
}

const HeaderFields kResumable{{"ETag", "\"v1\""}, {"Accept-Ranges", "bytes"}};

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenAttempts,
    ::testing::Values(
        RetryCase{"ConnectionLost", kResumable, URLError::networkConnectionLost, true, true},
        RetryCase{"Stalled", kResumable, URLError::timedOut, true, true},
        RetryCase{"TurnedOff", kResumable, URLError::networkConnectionLost, false, false},
        RetryCase{"Cancelled", kResumable, URLError::cancelled, true, false},
        RetryCase{"CannotWrite", kResumable, URLError::cannotWriteToFile, true, false},
        RetryCase{"WeakTag",
                  {{"ETag", "W/\"v1\""}, {"Accept-Ranges", "bytes"}},
                  URLError::networkConnectionLost,
                  true,
                  false},
        RetryCase{"DateOnly",
                  {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"Accept-Ranges", "bytes"}},
                  URLError::networkConnectionLost,
                  true,
                  false},
        RetryCase{"NoRanges", {{"ETag", "\"v1\""}}, URLError::networkConnectionLost, true, false},
        RetryCase{"Encoded",
                  {{"ETag", "\"v1\""}, {"Accept-Ranges", "bytes"}, {"Content-Encoding", "gzip"}},
                  URLError::networkConnectionLost,
                  true,
                  false},
        RetryCase{"RangesNone",
                  {{"ETag", "\"v1\""}, {"Accept-Ranges", "none"}},
                  URLError::networkConnectionLost,
                  true,
                  false}),
    [](const auto& testCase) { return testCase.param.name; });

// At most three tries, each after twice the pause of the one before, none past the deadline.
TEST(BrokenAttempts, BackOffAndStopWithinTheResourceDeadline) {
  const auto lost = errorWithCode(URLError::networkConnectionLost);
  DownloadResumption resumption(true);
  const auto start = Clock::now();
  resumption.holdDeadline(start + std::chrono::seconds(10));
  EXPECT_EQ(resumption.holdDeadline(start), start + std::chrono::seconds(10));
  for (int attempt = 0; attempt < DownloadResumption::kMaxRetries; ++attempt) {
    resumption.onResponse(200, kResumable);
    const auto at = resumption.retryAt(lost, 100 * attempt, "/p", start);
    ASSERT_TRUE(at) << attempt;
    EXPECT_EQ(*at - start, DownloadResumption::kFirstBackoff * (1 << attempt));
  }
  resumption.onResponse(206, {{"Content-Range", "bytes 200-999/1000"}, {"ETag", "\"v1\""}});
  EXPECT_FALSE(resumption.retryAt(lost, 500, "/p", start));

  DownloadResumption late(true);
  late.holdDeadline(start + std::chrono::milliseconds(50));
  late.onResponse(200, kResumable);
  EXPECT_FALSE(late.retryAt(lost, 100, "/p", start));

  // A failure before any head of this attempt is not a break mid-body.
  DownloadResumption early(true);
  early.onResponse(200, kResumable);
  ASSERT_TRUE(early.retryAt(lost, 100, "/p", start));
  EXPECT_FALSE(early.retryAt(lost, 100, "/p", start));
}

// Resume data needs a validator, a partial file, and bytes as the server sent them (not decoded).
TEST(BrokenAttempts, ResumeDataNamesWhatTheFileHolds) {
  DownloadResumption resumption(true);
  EXPECT_FALSE(resumption.resumeData("http://h/f"));
  resumption.onResponse(
      200, {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"Content-Length", "900"}});
  EXPECT_FALSE(resumption.resumeData("http://h/f"));
  resumption.keepPartialFile("/p", 300);
  DownloadResumption encoded(true);
  encoded.onResponse(200, {{"ETag", "\"v1\""}, {"Content-Encoding", "br"}});
  encoded.keepPartialFile("/p", 300);
  EXPECT_FALSE(encoded.resumeData("http://h/f"));
  const auto data = resumption.resumeData("http://h/f");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->url, "http://h/f");
  EXPECT_EQ(data->offset, 300);
  EXPECT_EQ(data->validator, "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(data->expectedTotal, 900);
  EXPECT_EQ(data->partialFilePath, "/p");
}

}  // namespace
}  // namespace ostrel::net::detail