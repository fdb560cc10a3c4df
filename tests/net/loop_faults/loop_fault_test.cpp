// The I/O loops when a call they make fails, or when libcurl reports a socket late. This
// executable defines the calls below itself, so the loops call these: each forwards to the real
// function unless a test has armed its fault, which then makes the next matching call fail once,
// as the system or libcurl would. The loops' socket callback is wrapped too (curl_multi_setopt),
// so that a test can hold curl's removal of a socket back and hand it to the loop later.

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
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

int realClose(int fd) {
  static auto* const next = real<int(int)>("close");
  return next(fd);
}

// The loops' own socket callback, which relaySocket forwards to.
std::atomic<curl_socket_callback> loopSocketCallback{nullptr};
// The descriptor number of the latest socket a loop was asked to watch, and of the latest a loop
// took out of its epoll set.
std::atomic<curl_socket_t> lastWatched{CURL_SOCKET_BAD};
std::atomic<int> lastUnwatched{-1};

// Stages what libcurl 7.88 does at times when a transfer is cancelled: curl's removal of socket
// `number` is held back, the number is opened again once curl has closed the socket (by a file
// at once, and with `bySocket` by the loops' next socket too), and the removal reaches the loop
// only then: with a file, at the end of the curl_multi_remove_handle that closed the socket;
// with a socket, right after the loop was asked to watch it for reading.
class LateRemove {
 public:
  void arm(curl_socket_t number, bool bySocket) {
    std::lock_guard lock(mutex_);
    number_ = number;
    bySocket_ = bySocket;
  }

  // From the socket callback: whether curl's report is held back.
  bool hold(CURL* easy, curl_socket_t socket, void* loop, void* socketData) {
    std::lock_guard lock(mutex_);
    if (socket != number_ || held_)
      return false;
    held_ = Held{easy, loop, socketData};
    return true;
  }

  // From close: keeps the number taken once curl has closed the socket.
  void closed(int fd) {
    std::lock_guard lock(mutex_);
    if (fd == number_ && reserved_ < 0)
      reserved_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  // From socket: hands the loop's new socket the number, in place of the file.
  int reuse(int fd) {
    std::lock_guard lock(mutex_);
    if (!bySocket_ || reused_ || reserved_ != number_ || fd < 0)
      return fd;
    const bool moved = dup2(fd, number_) == number_;
    if (!moved)
      return fd;
    realClose(fd);
    reused_ = true;
    return number_;
  }

  // The held removal, once the number is open again as the test asked.
  void deliverAfterRemoval() { deliverIf(!bySocket_ && reserved_ == number_); }
  void deliverAfterWatch(curl_socket_t socket, int what) {
    deliverIf(socket == number_ && reused_ && (what & CURL_POLL_IN));
  }

  bool numberReserved() {
    std::lock_guard lock(mutex_);
    return reserved_ == number_;
  }
  bool delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  // Gives the number back (as the reserving file) unless a socket holds it now.
  void reset() {
    std::lock_guard lock(mutex_);
    if (reserved_ >= 0 && !reused_)
      realClose(reserved_);
    number_ = CURL_SOCKET_BAD;
    bySocket_ = false;
    held_.reset();
    reserved_ = -1;
    reused_ = false;
    delivered_ = false;
  }

 private:
  struct Held {
    CURL* easy;
    void* loop;
    void* socketData;
  };

  void deliverIf(bool ready) {
    std::optional<Held> held;
    {
      std::lock_guard lock(mutex_);
      if (!ready || !held_ || delivered_)
        return;
      held = held_;
      delivered_ = true;
    }
    loopSocketCallback.load()(held->easy, number_, CURL_POLL_REMOVE, held->loop, held->socketData);
  }

  std::mutex mutex_;
  curl_socket_t number_ = CURL_SOCKET_BAD;
  bool bySocket_ = false;
  std::optional<Held> held_;
  int reserved_ = -1;
  bool reused_ = false;
  bool delivered_ = false;
};

LateRemove lateRemove;

int relaySocket(CURL* easy, curl_socket_t socket, int what, void* loop, void* socketData) {
  if (what == CURL_POLL_REMOVE && lateRemove.hold(easy, socket, loop, socketData))
    return 0;
  const int result = loopSocketCallback.load()(easy, socket, what, loop, socketData);
  if (what != CURL_POLL_REMOVE) {
    lastWatched = socket;
    lateRemove.deliverAfterWatch(socket, what);
  }
  return result;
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
  lateRemove.deliverAfterRemoval();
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
  const int result = next(epoll, op, fd, event);
  if (op == EPOLL_CTL_DEL && result == 0 && onLoopThread())
    lastUnwatched = fd;
  return result;
}

// Wraps the loops' socket callback in relaySocket; every other option goes through as given.
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  static auto* const next = real<CURLMcode(CURLM*, CURLMoption, ...)>("curl_multi_setopt");
  va_list arguments;
  va_start(arguments, option);
  CURLMcode result = CURLM_OK;
  if (option == CURLMOPT_SOCKETFUNCTION) {
    loopSocketCallback = va_arg(arguments, curl_socket_callback);
    result = next(multi, option, &relaySocket);
  } else if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = next(multi, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = next(multi, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = next(multi, option, va_arg(arguments, void (*)()));
  } else {
    result = next(multi, option, va_arg(arguments, curl_off_t));
  }
  va_end(arguments);
  return result;
}

int socket(int domain, int type, int protocol) {
  static auto* const next = real<int(int, int, int)>("socket");
  const int fd = next(domain, type, protocol);
  return onLoopThread() ? lateRemove.reuse(fd) : fd;
}

int close(int fd) {
  const int closed = realClose(fd);
  if (onLoopThread())
    lateRemove.closed(fd);
  return closed;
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

namespace ostrel::net::testing {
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

struct LateRemoveCase {
  const char* name;
  // Whether the loop's next socket takes the number, rather than only a file.
  bool bySocket;
};

void PrintTo(const LateRemoveCase& testCase, std::ostream* out) {
  *out << testCase.name;
}

class LateRemoves : public ::testing::TestWithParam<LateRemoveCase> {
 protected:
  void TearDown() override { lateRemove.reset(); }
};

// curl's removal of a socket it closed already, reaching the loop once the number is open
// again, neither fails nor stops the loop watching the socket that has the number now.
TEST_P(LateRemoves, AreIgnoredAndLeaveTheNumbersNewSocketWatched) {
  FixtureServer server(serverOptions());
  SessionRun cancelled;
  auto first = cancelled.session->dataTask(SessionRun::request(server.url("/stall/64?after=16")));
  first->resume();
  ASSERT_TRUE(eventually([&] { return cancelled.recorder->response() != nullptr; }));
  const curl_socket_t number = lastWatched;
  lateRemove.arm(number, GetParam().bySocket);

  ::testing::internal::CaptureStderr();
  first->cancel();
  ASSERT_TRUE(cancelled.recorder->waitForCompletions());
  ASSERT_TRUE(eventually([] { return lateRemove.numberReserved(); }))
      << "another thread took descriptor " << number;
  SessionRun next;
  if (GetParam().bySocket) {
    auto second = next.session->dataTask(SessionRun::request(server.url("/stall/64?after=16")));
    second->resume();
    ASSERT_TRUE(eventually([&] { return next.recorder->response() != nullptr; }));
    EXPECT_EQ(lastWatched.load(), number);
    ASSERT_TRUE(lateRemove.delivered());
    server.releaseStalls();
    const bool completed = next.recorder->waitForCompletions();
    second->cancel();
    ASSERT_TRUE(completed) << "the socket with the reused number was left unwatched";
  } else {
    ASSERT_TRUE(eventually([] { return lateRemove.delivered(); }));
    next.load(server.url("/body/64"));
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(next.recorder->error()) << next.recorder->error()->description();
  EXPECT_EQ(next.recorder->body(), FixtureServer::expectedBody(64));
  EXPECT_EQ(errors.find("epoll_ctl failed"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Reuses, LateRemoves,
                         ::testing::Values(LateRemoveCase{"ByAFile", false},
                                           LateRemoveCase{"ByTheLoopsNextSocket", true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A connection curl keeps for reuse, and so no longer watches, leaves the loop's set once it
// reports an event (the server closing it after its idle second), so the loop does not spin on it.
TEST(IdleConnections, LeaveTheSetWhenTheyReportAnEvent) {
  FixtureServer server(serverOptions());
  SessionRun run;
  lastUnwatched = -1;
  run.load(server.url("/body/64"));
  EXPECT_EQ(run.recorder->body(), FixtureServer::expectedBody(64));
  const curl_socket_t number = lastWatched;
  EXPECT_TRUE(eventually([&] { return lastUnwatched.load() == number; }))
      << "descriptor " << number << " is still in the set";
}

}  // namespace
}  // namespace ostrel::net::testing