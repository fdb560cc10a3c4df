// The I/O loops when a call they make fails. This executable defines the calls below itself, so
// the loops call these: each forwards to the real function unless a test has armed its fault,
// which then makes the next matching call fail once, as the system or libcurl would.

#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <string_view>

#include "../session_recorder.h"

namespace {

// A failure to inject once: `value` is the errno or CURLMcode the failing call gives.
struct Fault {
  std::atomic<bool> armed{false};
  int value = 0;

  void arm(int failWith) {
    value = failWith;
    armed = true;
  }
  bool take() { return armed.exchange(false); }
};

Fault addHandleFault, removeHandleFault, socketActionFault, epollAddFault, timerSetFault;

bool onLoopThread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string_view(name).starts_with("ostrel-io-");
}

template <class Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  static auto* const next = real<CURLMcode(CURLM*, CURL*)>("curl_multi_add_handle");
  if (addHandleFault.take())
    return static_cast<CURLMcode>(addHandleFault.value);
  return next(multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  static auto* const next = real<CURLMcode(CURLM*, CURL*)>("curl_multi_remove_handle");
  const CURLMcode removed = next(multi, easy);
  if (removeHandleFault.take())
    return static_cast<CURLMcode>(removeHandleFault.value);
  return removed;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running) {
  static auto* const next =
      real<CURLMcode(CURLM*, curl_socket_t, int, int*)>("curl_multi_socket_action");
  if (socketActionFault.take())
    return static_cast<CURLMcode>(socketActionFault.value);
  return next(multi, socket, mask, running);
}

int epoll_ctl(int epoll, int op, int fd, epoll_event* event) {
  static auto* const next = real<int(int, int, int, epoll_event*)>("epoll_ctl");
  if (op == EPOLL_CTL_ADD && onLoopThread() && epollAddFault.take()) {
    errno = epollAddFault.value;
    return -1;
  }
  return next(epoll, op, fd, event);
}

int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) {
  static auto* const next = real<int(int, int, const itimerspec*, itimerspec*)>("timerfd_settime");
  if (onLoopThread() && timerSetFault.take()) {
    errno = timerSetFault.value;
    return -1;
  }
  return next(fd, flags, value, old);
}

}  // extern "C"

namespace net::testing {
namespace {

using fixtures::FixtureServer;

struct LoopFaultCase {
  const char* name;
  Fault* fault;
  int value;
  const char* call;
  const char* domain;
  std::string reason;
  // Whether the fault hits a task that runs already (its server holding the answer) rather
  // than one about to start.
  bool whileRunning;
  // Whether the loop writes the failure to standard error too (it concerns all its tasks).
  bool reported;
};

void PrintTo(const LoopFaultCase& testCase, std::ostream* out) {
  *out << testCase.name;
}

class LoopFaults : public ::testing::TestWithParam<LoopFaultCase> {};

// The task ends with an error whose underlying error names the call that failed and why.
TEST_P(LoopFaults, EndTheTaskWithAnErrorThatNamesTheCall) {
  const LoopFaultCase& c = GetParam();
  FixtureServer server(serverOptions());
  SessionRun run;
  auto task = run.session->dataTask(
      SessionRun::request(server.url(c.whileRunning ? "/stall/64?after=16" : "/body/64")));
  ::testing::internal::CaptureStderr();
  if (c.whileRunning) {
    // The answer to the response comes once the fault is armed, and the rest of the body only
    // once the loop has taken the answer (the body before it came, or the fault ended the task),
    // so the pass that takes the answer meets the fault before the rest can end the task.
    std::promise<ResponseCompletionHandler> held;
    run.recorder->onResponse = [&held](const auto&, ResponseCompletionHandler handler) {
      held.set_value(std::move(handler));
    };
    task->resume();
    auto answer = held.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    c.fault->arm(c.value);
    answer.get()(ResponseDisposition::allow);
    ASSERT_TRUE(eventually(
        [&] { return !run.recorder->body().empty() || run.recorder->completions() > 0; }));
    server.releaseStalls();
  } else {
    c.fault->arm(c.value);
    task->resume();
  }
  ASSERT_TRUE(run.recorder->waitForCompletions());
  const std::string errors = ::testing::internal::GetCapturedStderr();

  const auto error = run.recorder->error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), NSURLErrorDomain);
  ASSERT_TRUE(error->underlyingError()) << error->description();
  const std::string expected = std::string(c.call) + " failed: " + c.reason;
  EXPECT_EQ(error->underlyingError()->domain(), c.domain);
  EXPECT_EQ(error->underlyingError()->code(), c.value);
  EXPECT_EQ(error->underlyingError()->localizedDescription(), expected);
  EXPECT_EQ(errors.find("ostrel: " + expected) != std::string::npos, c.reported) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LoopFaults,
    ::testing::Values(LoopFaultCase{"AddHandle", &addHandleFault, CURLM_OUT_OF_MEMORY,
                                    "curl_multi_add_handle", "curl",
                                    curl_multi_strerror(CURLM_OUT_OF_MEMORY), false, false},
                      LoopFaultCase{"WatchSocket", &epollAddFault, ENOSPC, "epoll_ctl",
                                    NSPOSIXErrorDomain, std::strerror(ENOSPC), false, false},
                      LoopFaultCase{"SocketAction", &socketActionFault, CURLM_INTERNAL_ERROR,
                                    "curl_multi_socket_action", "curl",
                                    curl_multi_strerror(CURLM_INTERNAL_ERROR), true, true},
                      LoopFaultCase{"ArmTimer", &timerSetFault, EINVAL, "timerfd_settime",
                                    NSPOSIXErrorDomain, std::strerror(EINVAL), false, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A handle that cannot be taken out of the multi handle changes nothing for a task that ends
// anyway; the failure is written to standard error.
TEST(LoopFaults, AFailedRemovalIsReported) {
  FixtureServer server(serverOptions());
  SessionRun run;
  removeHandleFault.arm(CURLM_INTERNAL_ERROR);
  ::testing::internal::CaptureStderr();
  run.load(server.url("/body/64"));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  EXPECT_EQ(run.recorder->body(), FixtureServer::expectedBody(64));
  EXPECT_NE(errors.find("ostrel: curl_multi_remove_handle failed: " +
                        std::string(curl_multi_strerror(CURLM_INTERNAL_ERROR))),
            std::string::npos)
      << errors;
}

}  // namespace
}  // namespace net::testing
