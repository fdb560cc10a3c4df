#include <gtest/gtest.h>

#include <ostrel/net/resumption/download_resumption.h>

namespace ostrel::net::detail {
namespace {

const ResumeData kData{"http://127.0.0.1:1/f", 1000, "\"v1\"", 5000, "/nowhere/partial"};

enum class Outcome { continues, startsOver, refused };

struct HeadCase {
  const char* name;
  int status;
  HeaderFields fields;
  Outcome outcome;
  int64_t expectedTotal;
};

class ResumedHeads : public ::testing::TestWithParam<HeadCase> {};

// A download from resume data goes on only on a 206 of the part asked for, of the version asked
// for; a 200 is the whole body again, and anything else is refused before its body is taken.
TEST_P(ResumedHeads, ContinueStartOverOrRefuse) {
  const auto& param = GetParam();
  DownloadResumption resumption(kData, true);
  EXPECT_EQ(resumption.requestFields(),
            (HeaderFields{{"Range", "bytes=1000-"}, {"If-Range", "\"v1\""}}));
  const auto outcome = resumption.onResponse(param.status, param.fields);
  EXPECT_EQ(outcome.refused, param.outcome == Outcome::refused);
  EXPECT_EQ(outcome.startsOver, param.outcome != Outcome::continues);
  const int64_t offset = param.outcome == Outcome::startsOver ? 0 : 1000;
  EXPECT_EQ(resumption.offset(), offset);
  EXPECT_EQ(outcome.resumedAt,
            param.outcome == Outcome::refused ? std::nullopt : std::optional<int64_t>(offset));
  EXPECT_EQ(resumption.expectedTotal(), param.expectedTotal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResumedHeads,
    ::testing::Values(
        HeadCase{"RangeAtTheOffset",
                 206,
                 {{"ETag", "\"v1\""}, {"content-range", "bytes 1000-4999/5000"}},
                 Outcome::continues,
                 5000},
        HeadCase{"WholeBody",
                 200,
                 {{"ETag", "\"v2\""}, {"Content-Length", "6000"}},
                 Outcome::startsOver,
                 6000},
        HeadCase{"EncodedBody",
                 200,
                 {{"Content-Length", "60"}, {"Content-Encoding", "gzip"}},
                 Outcome::startsOver,
                 -1},
        HeadCase{"OtherVersion",
                 206,
                 {{"ETag", "\"v2\""}, {"Content-Range", "bytes 1000-4999/5000"}},
                 Outcome::refused,
                 5000},
        HeadCase{"WeakTag",
                 206,
                 {{"ETag", "W/\"v1\""}, {"Content-Range", "bytes 1000-4999/5000"}},
                 Outcome::refused,
                 5000},
        HeadCase{"NoValidator",
                 206,
                 {{"Content-Range", "bytes 1000-4999/5000"}},
                 Outcome::refused,
                 5000},
        HeadCase{"RangeElsewhere",
                 206,
                 {{"ETag", "\"v1\""}, {"Content-Range", "bytes 0-4999/5000"}},
                 Outcome::refused,
                 5000},
        HeadCase{"OtherLength",
                 206,
                 {{"ETag", "\"v1\""}, {"Content-Range", "bytes 1000-5999/6000"}},
                 Outcome::refused,
                 5000},
        HeadCase{"UnknownLength",
                 206,
                 {{"ETag", "\"v1\""}, {"Content-Range", "bytes 1000-4999/*"}},
                 Outcome::refused,
                 5000},
        HeadCase{"EncodedRange",
                 206,
                 {{"ETag", "\"v1\""},
                  {"Content-Range", "bytes 1000-4999/5000"},
                  {"Content-Encoding", "gzip"}},
                 Outcome::refused,
                 5000},
        HeadCase{
            "NotARangeAnswer", 416, {{"Content-Range", "bytes */5000"}}, Outcome::refused, 5000},
        HeadCase{"ServerError", 503, {{"ETag", "\"v1\""}}, Outcome::refused, 5000}),
    [](const auto& testCase) { return testCase.param.name; });

// Resume data that named a date goes on from a 206 of that date, and a total it did not know
// is taken from the first range.
TEST(ResumedHeads, ADateOrAnUnknownTotal) {
  const ResumeData dated{kData.url, 1000, "Mon, 01 Jan 2024 00:00:00 GMT", -1,
                         kData.partialFilePath};
  DownloadResumption resumption(dated, true);
  const auto outcome =
      resumption.onResponse(206, {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                                  {"Content-Range", "bytes 1000-4999/5000"}});
  EXPECT_FALSE(outcome.refused);
  EXPECT_FALSE(outcome.startsOver);
  EXPECT_EQ(resumption.expectedTotal(), 5000);
  DownloadResumption otherDate(dated, true);
  EXPECT_TRUE(otherDate
                  .onResponse(206, {{"Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"},
                                    {"Content-Range", "bytes 1000-4999/5000"}})
                  .refused);
}

// Only a request that may go out again as it is goes on by itself.
TEST(ResumedHeads, OnlyAPlainGETOrHEADResumesByItself) {
  const auto url = *URL::parse("http://127.0.0.1:1/f");
  const auto with = [&](const std::string& method, HeaderFields fields) {
    URLRequest request(url);
    request.setHttpMethod(method);
    for (const auto& [name, value] : fields)
      request.addValue(value, name);
    return DownloadResumption::resumesByItself(request);
  };
  EXPECT_TRUE(with("GET", {}));
  EXPECT_TRUE(with("HEAD", {}));
  EXPECT_FALSE(with("POST", {}));
  EXPECT_FALSE(with("PUT", {}));
  EXPECT_FALSE(with("DELETE", {}));
  EXPECT_FALSE(with("GET", {{"Range", "bytes=500-"}}));
  EXPECT_FALSE(with("GET", {{"If-Range", "\"v1\""}}));
}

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

const Error kLost = errorWithCode(URLError::networkConnectionLost);

// At most three tries in a row without a byte, each after twice the pause of the one before;
// a try that fails before its head (it could not connect, or timed out) counts as one, and a
// try that brings bytes starts the count again.
TEST(BrokenAttempts, ThreeTriesInARowWithoutAByte) {
  DownloadResumption resumption(true);
  const auto start = Clock::now();
  resumption.onResponse(200, kResumable);
  const std::vector<long> failures{URLError::networkConnectionLost, URLError::cannotConnectToHost,
                                   URLError::timedOut};
  for (size_t attempt = 0; attempt < failures.size(); ++attempt) {
    const auto at = resumption.retryAt(errorWithCode(failures[attempt]), 700, "/p", start);
    ASSERT_TRUE(at) << attempt;
    EXPECT_EQ(*at - start, DownloadResumption::kFirstBackoff * (1 << attempt));
    EXPECT_EQ(resumption.offset(), 700);
  }
  EXPECT_FALSE(resumption.retryAt(kLost, 700, "/p", start));

  DownloadResumption goingOn(true);
  goingOn.onResponse(200, kResumable);
  ASSERT_TRUE(goingOn.retryAt(kLost, 700, "/p", start));
  ASSERT_TRUE(goingOn.retryAt(errorWithCode(URLError::timedOut), 700, "/p", start));
  goingOn.onResponse(206, {{"Content-Range", "bytes 700-999/1000"}, {"ETag", "\"v1\""}});
  const auto afterBytes = goingOn.retryAt(kLost, 800, "/p", start);
  ASSERT_TRUE(afterBytes);
  EXPECT_EQ(*afterBytes - start, DownloadResumption::kFirstBackoff);
  EXPECT_EQ(goingOn.requestFields(),
            (HeaderFields{{"Range", "bytes=800-"}, {"If-Range", "\"v1\""}}));
}

// No try starts past the resource deadline, which the first attempt set for all of them.
TEST(BrokenAttempts, NoTryPastTheResourceDeadline) {
  const auto start = Clock::now();
  DownloadResumption resumption(true);
  resumption.holdDeadline(start + DownloadResumption::kFirstBackoff * 2);
  EXPECT_EQ(resumption.holdDeadline(start), start + DownloadResumption::kFirstBackoff * 2);
  resumption.onResponse(200, kResumable);
  ASSERT_TRUE(resumption.retryAt(kLost, 100, "/p", start));
  EXPECT_FALSE(resumption.retryAt(kLost, 100, "/p", start));
}

// A download that never had a head naming a strong tag and ranges has nothing to join a new
// connection's bytes to: a failure to connect ends it.
TEST(BrokenAttempts, NoTryBeforeTheFirstHead) {
  DownloadResumption resumption(true);
  EXPECT_FALSE(
      resumption.retryAt(errorWithCode(URLError::cannotConnectToHost), 0, "/p", Clock::now()));
}

// A refused part starts the download over with a plain request (as one of its tries), and the
// delegate hears that it goes on from 0; where it may not go on by itself, it ends, and the
// partial file is not kept, since its version is gone.
TEST(BrokenAttempts, ARefusedPartStartsOverOrEnds) {
  const auto now = Clock::now();
  const HeaderFields otherVersion{{"ETag", "\"v2\""}, {"Content-Range", "bytes 1000-4999/5000"}};
  const Error refused = errorWithCode(URLError::badServerResponse);
  DownloadResumption resumption(kData, true);
  ASSERT_TRUE(resumption.onResponse(206, otherVersion).refused);
  const auto at = resumption.retryAt(refused, 1000, kData.partialFilePath, now);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at - now, DownloadResumption::kFirstBackoff);
  EXPECT_TRUE(resumption.requestFields().empty());
  EXPECT_EQ(resumption.offset(), 0);
  EXPECT_EQ(resumption.partialFile(), kData.partialFilePath);
  const auto whole = resumption.onResponse(200, {{"ETag", "\"v2\""}, {"Content-Length", "5000"}});
  EXPECT_EQ(whole.resumedAt, 0);

  DownloadResumption fixed(kData, false);
  ASSERT_TRUE(fixed.onResponse(206, otherVersion).refused);
  EXPECT_FALSE(fixed.retryAt(refused, 1000, kData.partialFilePath, now));
  fixed.keepPartialFile(kData.partialFilePath, 1000);
  EXPECT_FALSE(fixed.resumeData(kData.url));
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