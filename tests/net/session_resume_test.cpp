#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <ostrel/net/resumption/partial_download_store.h>
#include <ostrel/testserver/temp_directory.h>
#include "session_recorder.h"

namespace ostrel::net::testing {
namespace {

using fixtures::FixtureServer;
using fixtures::RecordedRequest;

constexpr int64_t kLarge = int64_t{64} << 20;
constexpr int64_t kSmall = int64_t{4} << 20;

// The body of version 2 of a /fault resource: byte i is expectedByte(i + 1).
std::string secondVersion(int64_t size) {
  return FixtureServer::expectedBody(static_cast<size_t>(size) + 1).substr(1);
}

std::string faultPath(int64_t size, const std::string& query) {
  return "/fault/" + std::to_string(size) + "?" + query;
}

std::vector<RecordedRequest> requestsTo(const FixtureServer& server, const std::string& target) {
  std::vector<RecordedRequest> found;
  for (const auto& request : server.requests()) {
    if (request.target == target)
      found.push_back(request);
  }
  return found;
}

struct DropCase {
  const char* name;
  int64_t size;
  std::string query;
  bool resumesItself;
  // Requests the server sees; the download's outcome: completed with `body`, or failed with
  // `errorCode`.
  int requests;
  long errorCode;
  enum class Body { none, first, second } body;
};

class SessionDroppedConnections : public ::testing::TestWithParam<DropCase> {};

// A download whose connection breaks or stalls goes on from its offset when the server names a
// strong validator and takes ranges; otherwise it fails as it always did.
TEST_P(SessionDroppedConnections, GoOnOnlyWhereTheBytesCanBeJoined) {
  const auto& param = GetParam();
  FixtureServer server(serverOptions());
  auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  configuration.setResumesInterruptedDownloads(param.resumesItself);
  // A stall has to end the attempt soon, but a body that is merely slow on a loaded machine must
  // not be taken for one; the other cases keep the default idle limit.
  if (param.query.find("stall=1") != std::string::npos)
    configuration.setTimeoutIntervalForRequest(2.0);
  SessionRun run(configuration);
  const std::string target = faultPath(param.size, param.query);
  auto task = run.download(server.url(target));

  const auto requests = requestsTo(server, target);
  ASSERT_EQ(static_cast<int>(requests.size()), param.requests);
  EXPECT_EQ(requests[0].header("Range"), "");
  const auto resumes = run.recorder->resumes();
  ASSERT_EQ(resumes.size(), requests.size() - 1);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("If-Range"), "\"v1-" + std::to_string(param.size) + "\"");
    // The file holds the body as stored, so the rest is asked for without a content coding.
    EXPECT_EQ(requests[i].header("Accept-Encoding"), "identity");
    const std::string range = requests[i].header("Range");
    ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
    const int64_t asked = std::stoll(range.substr(6));
    EXPECT_GT(asked, i > 1 ? resumes[i - 2].offset : 0);
    const bool restarts = param.body == DropCase::Body::second;
    EXPECT_EQ(resumes[i - 1].offset, restarts ? 0 : asked);
    EXPECT_EQ(resumes[i - 1].expected, param.size);
  }

  if (param.body == DropCase::Body::none) {
    ASSERT_TRUE(run.recorder->error());
    EXPECT_EQ(run.recorder->error()->code(), param.errorCode);
    EXPECT_FALSE(run.recorder->downloaded());
  } else {
    ASSERT_FALSE(run.recorder->error()) << run.recorder->error()->description();
    const bool first = param.body == DropCase::Body::first;
    const auto downloaded = run.recorder->downloaded();
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(static_cast<int64_t>(downloaded->size()), param.size);
    EXPECT_TRUE(*downloaded == (first ? FixtureServer::expectedBody(static_cast<size_t>(param.size))
                                      : secondVersion(param.size)));
    if (first)
      expectProgressCountsEachByteOnce(run.recorder->writes(), param.size);
    // The task's response is the one its first attempt got.
    ASSERT_TRUE(http(task->response()));
    EXPECT_EQ(http(task->response())->statusCode(), 200);
  }
  EXPECT_TRUE(downloadLeftovers().empty());
}

using Body = DropCase::Body;
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionDroppedConnections,
    ::testing::Values(
        DropCase{"CutTwice", kLarge, "cut=10000000,40000000", true, 3, 0, Body::first},
        DropCase{"CutThreeTimes", kLarge, "cut=2000000,5000000,60000000", true, 4, 0, Body::first},
        DropCase{"StalledOnce", kLarge, "cut=20000000&stall=1", true, 2, 0, Body::first},
        DropCase{"ChangedOnTheWay", kLarge, "cut=30000000&change=1", true, 2, 0, Body::second},
        // Each try brings bytes, so each break has its own three tries.
        DropCase{"CutFourTimes", kSmall, "cut=100000,200000,300000,400000", true, 5, 0,
                 Body::first},
        DropCase{"NoRanges", kSmall, "cut=100000&ranges=0", true, 1,
                 URLError::networkConnectionLost, Body::none},
        DropCase{"DateOnly", kSmall, "cut=100000&validator=date", true, 1,
                 URLError::networkConnectionLost, Body::none},
        DropCase{"NoValidator", kSmall, "cut=100000&validator=none", true, 1,
                 URLError::networkConnectionLost, Body::none},
        DropCase{"TurnedOff", kSmall, "cut=100000", false, 1, URLError::networkConnectionLost,
                 Body::none},
        DropCase{"StallTurnedOff", kSmall, "cut=100000&stall=1", false, 1, URLError::timedOut,
                 Body::none}),
    [](const auto& testCase) { return testCase.param.name; });

// A download that is not a plain GET must not be sent again: a POST's or DELETE's repeat reaches
// the server as a second order, and a request with its own range would get a second Range field
// whose offset counts from the wrong start.
struct OnceCase {
  const char* name;
  const char* method;
  HeaderFields fields;
  bool body;
};

class SessionRequestsSentOnce : public ::testing::TestWithParam<OnceCase> {};

TEST_P(SessionRequestsSentOnce, BreakEndsTheDownload) {
  const auto& param = GetParam();
  FixtureServer server(serverOptions());
  SessionRun run;
  const std::string target = faultPath(kSmall, "cut=1000000");
  auto request = SessionRun::request(server.url(target));
  request.setHttpMethod(param.method);
  for (const auto& [name, value] : param.fields)
    request.addValue(value, name);
  if (param.body)
    request.setHttpBody(std::vector<uint8_t>(1000, 'b'));
  run.session->downloadTask(request)->resume();
  ASSERT_TRUE(run.recorder->waitForCompletions());
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::networkConnectionLost);
  const auto requests = requestsTo(server, target);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, param.method);
  // The break came mid-body.
  ASSERT_FALSE(run.recorder->writes().empty());
  EXPECT_GT(run.recorder->writes().back().total, 0);
  EXPECT_EQ(requests[0].headers.count("Range"), param.fields.empty() ? 0u : 1u);
  EXPECT_TRUE(run.recorder->resumes().empty());
  EXPECT_TRUE(downloadLeftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRequestsSentOnce,
    ::testing::Values(OnceCase{"Post", "POST", {}, true}, OnceCase{"Put", "PUT", {}, true},
                      OnceCase{"Delete", "DELETE", {}, false},
                      OnceCase{"OwnRange", "GET", {{"Range", "bytes=500-"}}, false},
                      OnceCase{"OwnIfRange",
                               "GET",
                               {{"Range", "bytes=500-"}, {"If-Range", "\"v1-4194304\""}},
                               false}),
    [](const auto& testCase) { return testCase.param.name; });

// A server that ignores If-Range answers the request for the rest with a part of the changed
// resource: the part is refused before any of it reaches the file, and the download starts over
// with a plain request, so that the file is the new version alone.
TEST(SessionDroppedConnections, APartOfAnotherVersionStartsOver) {
  FixtureServer server(serverOptions());
  SessionRun run;
  const std::string target = faultPath(kSmall, "cut=1000000&change=1&ifrange=ignore");
  run.download(server.url(target));
  ASSERT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  const auto requests = requestsTo(server, target);
  ASSERT_EQ(requests.size(), 3u);
  // What the reset let through of the first 1000000 bytes.
  const std::string range = requests[1].header("Range");
  ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
  EXPECT_GT(std::stoll(range.substr(6)), 0);
  EXPECT_LE(std::stoll(range.substr(6)), 1000000);
  EXPECT_EQ(requests[1].header("If-Range"), "\"v1-4194304\"");
  EXPECT_EQ(requests[2].header("Range"), "");
  EXPECT_EQ(requests[2].header("If-Range"), "");
  const auto resumes = run.recorder->resumes();
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].offset, 0);
  EXPECT_EQ(resumes[0].expected, kSmall);
  EXPECT_TRUE(run.recorder->downloaded() == secondVersion(kSmall));
  EXPECT_TRUE(downloadLeftovers().empty());
}

// A loopback server whose connections follow a script, one step per connection in order of
// arrival; a connection past the script's end is closed at once. Each connection has a thread.
class ScriptedServer {
 public:
  enum class Step {
    headAndCut,  // 200 (strong ETag, ranges, Content-Length kSize), kCutAt bytes, then a close
    stall,       // reads the request and answers nothing until the client goes
    reset,       // reads the request, then a reset
    rest,        // 206 from the offset the Range field asks for, to the end
  };
  static constexpr int64_t kSize = int64_t{4} << 20;
  static constexpr int64_t kCutAt = int64_t{1} << 20;

  explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& connection : connections_)
      connection.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }
  // Each connection's Range field ("" without one), once it has read its request.
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  void acceptAll() {
    for (size_t index = 0;; ++index) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      const auto step = index < script_.size() ? std::optional(script_[index]) : std::nullopt;
      connections_.emplace_back([this, fd, step] { serve(fd, step); });
    }
  }

  void serve(int fd, std::optional<Step> step) {
    const auto request = readHead(fd);
    if (step && request) {
      {
        std::lock_guard lock(mutex_);
        ranges_.push_back(rangeOf(*request));
      }
      answer(fd, *step, *request);
    }
    if (step == Step::reset) {
      linger abortive{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }

  void answer(int fd, Step step, const std::string& request) {
    const std::string tag = "ETag: \"scripted\"\r\nAccept-Ranges: bytes\r\n";
    switch (step) {
      case Step::headAndCut:
        sendAll(fd, "HTTP/1.1 200 OK\r\n" + tag + "Content-Length: " + std::to_string(kSize) +
                        "\r\n\r\n" + FixtureServer::expectedBody(kCutAt));
        return;
      case Step::stall: {
        char byte = 0;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        return;
      }
      case Step::reset:
        return;
      case Step::rest: {
        const std::string range = rangeOf(request);
        const int64_t start = range.empty() ? 0 : std::stoll(range.substr(6));
        const std::string body = FixtureServer::expectedBody(kSize).substr(start);
        sendAll(fd, "HTTP/1.1 206 Partial Content\r\n" + tag + "Content-Range: bytes " +
                        std::to_string(start) + "-" + std::to_string(kSize - 1) + "/" +
                        std::to_string(kSize) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        char byte = 0;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        return;
      }
    }
  }

  static std::optional<std::string> readHead(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        return std::nullopt;
      head.append(buffer, static_cast<size_t>(n));
    }
    return head;
  }
  static std::string rangeOf(const std::string& head) {
    const auto at = head.find("\r\nRange: ");
    if (at == std::string::npos)
      return "";
    const auto start = at + 9;
    return head.substr(start, head.find("\r\n", start) - start);
  }
  static void sendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      sent += static_cast<size_t>(n);
    }
  }

  const std::vector<Step> script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::vector<std::string> ranges_;
};

using Step = ScriptedServer::Step;

struct ReconnectCase {
  const char* name;
  std::vector<Step> script;
  double resourceTimeout;  // 0: none
  // The Range fields the server sees, and the error the download ends with (0: it completes).
  std::vector<std::string> ranges;
  long errorCode;
};

class SessionReconnects : public ::testing::TestWithParam<ReconnectCase> {};

// After a break a download tries new connections; one that stalls past the idle limit or is
// reset before its head counts as one of three tries in a row, and the resource timeout bounds
// them all.
TEST_P(SessionReconnects, FailedTriesCountAndTheDeadlineHolds) {
  const auto& param = GetParam();
  ScriptedServer server(param.script);
  auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  configuration.setTimeoutIntervalForRequest(0.5);
  if (param.resourceTimeout > 0)
    configuration.setTimeoutIntervalForResource(param.resourceTimeout);
  SessionRun run(configuration);
  run.download(server.url());
  EXPECT_EQ(server.ranges(), param.ranges);
  if (param.errorCode != 0) {
    ASSERT_TRUE(run.recorder->error());
    EXPECT_EQ(run.recorder->error()->code(), param.errorCode);
    EXPECT_FALSE(run.recorder->downloaded());
  } else {
    ASSERT_FALSE(run.recorder->error()) << run.recorder->error()->description();
    EXPECT_TRUE(run.recorder->downloaded() == FixtureServer::expectedBody(ScriptedServer::kSize));
    expectProgressCountsEachByteOnce(run.recorder->writes(), ScriptedServer::kSize);
  }
  EXPECT_TRUE(downloadLeftovers().empty());
}

const std::string kRest = "bytes=" + std::to_string(ScriptedServer::kCutAt) + "-";

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionReconnects,
    ::testing::Values(ReconnectCase{"RidesThroughTwoFailedTries",
                                    {Step::headAndCut, Step::stall, Step::reset, Step::rest},
                                    0,
                                    {"", kRest, kRest, kRest},
                                    0},
                      ReconnectCase{
                          "EndsAfterThreeFailedTries",
                          {Step::headAndCut, Step::stall, Step::reset, Step::stall, Step::rest},
                          0,
                          {"", kRest, kRest, kRest},
                          URLError::timedOut},
                      ReconnectCase{"NoTryPastTheResourceTimeout",
                                    {Step::headAndCut, Step::stall, Step::rest},
                                    2.5,
                                    {"", kRest},
                                    URLError::timedOut}),
    [](const auto& testCase) { return testCase.param.name; });

// A data task's bytes have been delivered: it never asks for them again.
TEST(SessionDroppedConnections, DataTasksNeverGoOn) {
  FixtureServer server(serverOptions());
  SessionRun run;
  const std::string target = faultPath(kSmall, "cut=100000");
  run.load(server.url(target));
  ASSERT_TRUE(run.recorder->error());
  EXPECT_EQ(run.recorder->error()->code(), URLError::networkConnectionLost);
  EXPECT_EQ(requestsTo(server, target).size(), 1u);
}

// A download stalled after `after` bytes, cancelled for its resume data.
ResumeData cancelledForResumeData(FixtureServer& server, const std::string& target, int64_t after) {
  SessionRun run;
  auto task = run.session->downloadTask(SessionRun::request(server.url(target)));
  task->resume();
  EXPECT_TRUE(eventually([&] {
    const auto writes = run.recorder->writes();
    return !writes.empty() && writes.back().total == after;
  }));
  std::promise<std::optional<ResumeData>> produced;
  task->cancelByProducingResumeData(
      [&](std::optional<ResumeData> data) { produced.set_value(std::move(data)); });
  auto data = produced.get_future().get();
  EXPECT_TRUE(run.recorder->waitForCompletions());
  EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
  server.releaseStalls();
  EXPECT_TRUE(data);
  return data.value_or(ResumeData{});
}

struct ResumeCase {
  const char* name;
  const char* query;
  Body body;
  int64_t resumedAt;  // -1: at the offset of the resume data
};

class SessionResumeData : public ::testing::TestWithParam<ResumeCase> {};

// A download cancelled for resume data goes on from it in another session: from its offset when
// the resource is unchanged, from the start when it changed.
TEST_P(SessionResumeData, GoesOnInAnotherSession) {
  const auto& param = GetParam();
  FixtureServer server(serverOptions());
  constexpr int64_t kAfter = 3 << 20;
  const std::string target = faultPath(kLarge, std::string("cut=3145728&stall=1") + param.query);
  const ResumeData data = cancelledForResumeData(server, target, kAfter);
  EXPECT_EQ(data.url, server.url(target));
  EXPECT_EQ(data.offset, kAfter);
  EXPECT_EQ(data.expectedTotal, kLarge);
  EXPECT_EQ(data.validator, "\"v1-" + std::to_string(kLarge) + "\"");
  EXPECT_TRUE(Recorder::readFile(data.partialFilePath) ==
              FixtureServer::expectedBody(static_cast<size_t>(kAfter)));

  SessionRun later;
  later.session->downloadTask(data)->resume();
  ASSERT_TRUE(later.recorder->waitForCompletions());
  ASSERT_FALSE(later.recorder->error()) << later.recorder->error()->description();
  const auto requests = requestsTo(server, target);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kAfter) + "-");
  EXPECT_EQ(requests[1].header("If-Range"), data.validator);
  const auto resumes = later.recorder->resumes();
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].offset, param.resumedAt < 0 ? kAfter : param.resumedAt);
  EXPECT_EQ(resumes[0].expected, kLarge);
  EXPECT_EQ(later.recorder->order(), "resume write finish complete");
  const auto writes = later.recorder->writes();
  EXPECT_EQ(writes.front().total - writes.front().bytes, resumes[0].offset);
  EXPECT_EQ(writes.back().total, kLarge);
  const auto downloaded = later.recorder->downloaded();
  ASSERT_TRUE(downloaded);
  EXPECT_TRUE(*downloaded == (param.body == Body::first
                                  ? FixtureServer::expectedBody(static_cast<size_t>(kLarge))
                                  : secondVersion(kLarge)));
  struct stat info {};
  EXPECT_NE(::stat(data.partialFilePath.c_str(), &info), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionResumeData,
                         ::testing::Values(ResumeCase{"Unchanged", "", Body::first, -1},
                                           ResumeCase{"Changed", "&change=1", Body::second, 0}),
                         [](const auto& testCase) { return testCase.param.name; });

// Resume data whose file lacks bytes before its offset cannot be joined to the rest: the
// download starts from the beginning, with a fresh file.
TEST(SessionResumeData, AFileShorterThanItsOffsetStartsOver) {
  FixtureServer server(serverOptions());
  fixtures::TempDirectory directory;
  const std::string target = faultPath(kSmall, "");
  const ResumeData data{server.url(target), 1000, "\"v1-" + std::to_string(kSmall) + "\"", kSmall,
                        directory.write("partial", FixtureServer::expectedBody(10))};
  SessionRun run;
  run.session->downloadTask(data)->resume();
  ASSERT_TRUE(run.recorder->waitForCompletions());
  ASSERT_FALSE(run.recorder->error());
  EXPECT_EQ(requestsTo(server, target).at(0).header("Range"), "");
  EXPECT_TRUE(run.recorder->resumes().empty());
  EXPECT_TRUE(run.recorder->downloaded() ==
              FixtureServer::expectedBody(static_cast<size_t>(kSmall)));
  struct stat info {};
  EXPECT_NE(::stat(data.partialFilePath.c_str(), &info), 0);
  EXPECT_TRUE(downloadLeftovers().empty());
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A task made from resume data owns its partial file even before it runs: cancelled for resume
// data it gives the data back as it was; cancelled, dropped, or cancelled for resume data with no
// handler to take it, it deletes the file.
TEST(SessionResumeData, AnUnstartedTaskGivesItsDataBackOrDeletesItsFile) {
  fixtures::TempDirectory directory;
  const ResumeData data{"http://127.0.0.1:1/never", 10, "\"v\"", 100,
                        directory.write("partial", FixtureServer::expectedBody(10))};
  SessionRun run;
  std::promise<std::optional<ResumeData>> produced;
  run.session->downloadTask(data)->cancelByProducingResumeData(
      [&](std::optional<ResumeData> back) { produced.set_value(std::move(back)); });
  const auto back = produced.get_future().get();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serialized(), data.serialized());
  EXPECT_TRUE(exists(data.partialFilePath));
  ASSERT_TRUE(run.recorder->waitForCompletions());
  EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);

  run.session->downloadTask(*back)->cancel();
  EXPECT_FALSE(exists(data.partialFilePath));
  const ResumeData other{data.url, 10, data.validator, 100,
                         directory.write("other", FixtureServer::expectedBody(10))};
  run.session->downloadTask(other).reset();
  EXPECT_FALSE(exists(other.partialFilePath));
  const ResumeData unclaimed{data.url, 10, data.validator, 100,
                             directory.write("unclaimed", FixtureServer::expectedBody(10))};
  run.session->downloadTask(unclaimed)->cancelByProducingResumeData(nullptr);
  EXPECT_FALSE(exists(unclaimed.partialFilePath));
}

// Without a validator the bytes could not be matched to a later version: no resume data, and
// the partial file is gone.
TEST(SessionResumeData, NoneWithoutAValidator) {
  FixtureServer server(serverOptions());
  SessionRun run;
  auto task = run.session->downloadTask(
      SessionRun::request(server.url(faultPath(kSmall, "cut=65536&stall=1&validator=none"))));
  task->resume();
  ASSERT_TRUE(eventually([&] {
    const auto writes = run.recorder->writes();
    return !writes.empty() && writes.back().total == 65536;
  }));
  std::promise<std::optional<ResumeData>> produced;
  task->cancelByProducingResumeData(
      [&](std::optional<ResumeData> data) { produced.set_value(std::move(data)); });
  EXPECT_FALSE(produced.get_future().get());
  ASSERT_TRUE(run.recorder->waitForCompletions());
  EXPECT_EQ(run.recorder->error()->code(), URLError::cancelled);
  server.releaseStalls();
  EXPECT_TRUE(downloadLeftovers().empty());
}

// A store that keeps partial downloads takes what a failed download leaves and gives it to the
// next download of the URL, which asks only for the rest; one that is off keeps nothing.
TEST(SessionPartialDownloads, GoToTheNextDownloadOfTheURLWhenKept) {
  FixtureServer server(serverOptions());
  for (const bool keeps : {true, false}) {
    auto store = std::make_shared<PartialDownloadStore>();
    store->setKeepsPartialDownloads(keeps);
    auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
    configuration.setPartialDownloads(store);
    configuration.setResumesInterruptedDownloads(false);
    const std::string target =
        faultPath(kSmall, std::string("cut=1000000&keeps=") + (keeps ? "1" : "0"));

    SessionRun failed(configuration);
    failed.download(server.url(target));
    ASSERT_TRUE(failed.recorder->error());
    EXPECT_EQ(failed.recorder->error()->code(), URLError::networkConnectionLost);
    const int64_t written = failed.recorder->writes().back().total;

    SessionRun next(configuration);
    next.download(server.url(target));
    ASSERT_FALSE(next.recorder->error()) << keeps;
    const auto requests = requestsTo(server, target);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), keeps ? "bytes=" + std::to_string(written) + "-" : "");
    EXPECT_EQ(next.recorder->resumes().size(), keeps ? 1u : 0u);
    EXPECT_TRUE(next.recorder->downloaded() ==
                FixtureServer::expectedBody(static_cast<size_t>(kSmall)));
    EXPECT_FALSE(store->take(server.url(target)));
    EXPECT_TRUE(downloadLeftovers().empty());
  }
}

}  // namespace
}  // namespace ostrel::net::testing
namespace ostrel::net::testing {
namespace {

int64_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// A download given a partial file and a record through the store writes into that file from its
// first byte and keeps the record current: while bytes come it names a length the file holds,
// and once the download ends without its last byte, exactly what the file holds.
TEST(SessionPartialDownloads, WriteBesideTheCallersFileAndKeepTheRecordCurrent) {
  FixtureServer server(serverOptions());
  fixtures::TempDirectory directory;
  const std::string partial = directory.write("f.partial", "");
  const std::string record = directory.file("f.record");
  auto store = std::make_shared<PartialDownloadStore>();
  store->setKeepsPartialDownloads(true);
  auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  configuration.setPartialDownloads(store);
  constexpr int64_t kCut = 10 * 256 * 1024;
  const std::string target =
      faultPath(kLarge, "cut=" + std::to_string(kCut) + "&stall=1&pace_ms=150");
  const std::string url = server.url(target);
  store->keep(ResumeData{url, 0, "", -1, partial}, record);

  SessionRun run(configuration);
  auto task = run.session->downloadTask(SessionRun::request(url));
  task->resume();
  ASSERT_TRUE(eventually([&] {
    const auto kept = ResumeData::readFromFile(record);
    return kept && kept->offset > 0 && kept->offset < kCut;
  }));
  const auto midway = ResumeData::readFromFile(record);
  EXPECT_EQ(midway->url, url);
  EXPECT_EQ(midway->validator, "\"v1-" + std::to_string(kLarge) + "\"");
  EXPECT_EQ(midway->expectedTotal, kLarge);
  EXPECT_EQ(midway->partialFilePath, partial);
  EXPECT_GE(sizeOf(partial), midway->offset);
  EXPECT_TRUE(downloadLeftovers().empty());

  ASSERT_TRUE(eventually([&] { return sizeOf(partial) == kCut; }));
  task->cancel();
  ASSERT_TRUE(run.recorder->waitForCompletions());
  server.releaseStalls();
  const auto last = ResumeData::readFromFile(record);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->offset, kCut);
  const auto kept = store->takeWithRecord(url);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data.offset, kCut);
  EXPECT_EQ(kept->data.partialFilePath, partial);
  EXPECT_EQ(kept->recordPath, record);
  EXPECT_TRUE(Recorder::readFile(partial) ==
              FixtureServer::expectedBody(static_cast<size_t>(kCut)));
  EXPECT_EQ(sizeOf(record + ".new"), -1);
}

// A partial file that is a symbolic link, or not a regular file of the user, is never cut or
// written: the download starts from the beginning in a file of its own and leaves it as it was.
TEST(SessionResumeData, APartialFileThatIsALinkIsLeftAlone) {
  FixtureServer server(serverOptions());
  fixtures::TempDirectory directory;
  const std::string victim = directory.write("victim", "keep me, I am longer than ten");
  const std::string link = directory.file("partial");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string folder = directory.file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string target = faultPath(kSmall, "");
  for (const auto& partial : {link, folder}) {
    const ResumeData data{server.url(target), 10, "\"v1-" + std::to_string(kSmall) + "\"", kSmall,
                          partial};
    SessionRun run;
    run.session->downloadTask(data)->resume();
    ASSERT_TRUE(run.recorder->waitForCompletions());
    ASSERT_FALSE(run.recorder->error()) << run.recorder->error()->description();
    EXPECT_TRUE(run.recorder->resumes().empty()) << partial;
    EXPECT_TRUE(run.recorder->downloaded() ==
                FixtureServer::expectedBody(static_cast<size_t>(kSmall)));
  }
  EXPECT_EQ(Recorder::readFile(victim), "keep me, I am longer than ten");
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  for (const auto& request : requestsTo(server, target))
    EXPECT_EQ(request.header("Range"), "");
  EXPECT_TRUE(downloadLeftovers().empty());
}

}  // namespace
}  // namespace ostrel::net::testing
