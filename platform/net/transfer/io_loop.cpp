#include <ostrel/net/transfer/io_loop.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ostrel/dispatch/thread_name.h>
#include <ostrel/net/error.h>
#include <ostrel/net/transfer/curl_transfer.h>
#include <ostrel/net/transfer/easy_options.h>

namespace ostrel::net::detail {
namespace {

constexpr int kMaxEvents = 64;

// For what the loop needs to exist at all: without its descriptors nothing sensible remains to
// be done.
void checkSystemCall(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ostrel: %s failed: %s\n", what, std::strerror(errno));
    std::abort();
  }
}

void checkMultiSetopt(CURLMcode code) {
  if (code != CURLM_OK) {
    std::fprintf(stderr, "ostrel: curl_multi_setopt failed: %s\n", curl_multi_strerror(code));
    std::abort();
  }
}

LoopFailure multiFailure(const char* call, CURLMcode code) {
  return {call, kCurlDomain, static_cast<long>(code), curl_multi_strerror(code)};
}

LoopFailure easyFailure(const char* call, CURLcode code) {
  return {call, kCurlDomain, static_cast<long>(code), curl_easy_strerror(code)};
}

LoopFailure systemFailure(const char* call, int error) {
  return {call, NSPOSIXErrorDomain, static_cast<long>(error), std::strerror(error)};
}

// What the loop hands curl as a socket's data: its generation, never zero, so that a socket
// curl has no data for yet (a null pointer) never matches.
void* generationToken(uint64_t generation) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(generation));
}

void report(const LoopFailure& failure) {
  std::fprintf(stderr, "ostrel: %s failed: %s\n", failure.call.c_str(), failure.reason.c_str());
}

// Empties a non-blocking eventfd or timerfd: one read takes its whole count. Reading one fails
// only with EAGAIN, when it is empty already; anything else means the descriptor is broken, and a
// level-triggered loop would spin.
void drain(int fd) {
  uint64_t count = 0;
  if (read(fd, &count, sizeof count) != sizeof count)
    checkSystemCall(errno == EAGAIN, "read of a loop descriptor");
}

void watch(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  checkSystemCall(epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0, "epoll_ctl");
}

std::size_t loopCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores / 2, 2u, 4u);
}

}  // namespace

const std::vector<IoLoop*>& IoLoop::loops() {
  // Leaked on purpose: transfers may still run while static objects are being destroyed.
  static const std::vector<IoLoop*>* const all = [] {
    const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) {
      std::fprintf(stderr, "ostrel: curl_global_init failed: %s\n",
                   curl_easy_strerror(initialised));
      std::abort();
    }
    auto* made = new std::vector<IoLoop*>();
    for (std::size_t i = 0; i < loopCount(); ++i)
      made->push_back(new IoLoop(i));
    return made;
  }();
  return *all;
}

std::size_t IoLoop::count() {
  return loops().size();
}

IoLoop& IoLoop::at(std::size_t index) {
  return *loops().at(index);
}

IoLoop::IoLoop(std::size_t index)
    : multi_(curl_multi_init()),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      timer_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  checkSystemCall(multi_ != nullptr, "curl_multi_init");
  checkSystemCall(epoll_ >= 0 && timer_ >= 0 && wake_ >= 0, "loop descriptors");
  watch(epoll_, timer_);
  watch(epoll_, wake_);
  checkMultiSetopt(curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &IoLoop::onSocket));
  checkMultiSetopt(curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this));
  checkMultiSetopt(curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &IoLoop::onTimer));
  checkMultiSetopt(curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this));
  checkMultiSetopt(curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                                     static_cast<long>(kMaxConnectionsPerHost)));
  checkMultiSetopt(
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxKeptConnections)));
  std::thread thread([this] { run(); });
  dispatch::nameThread(thread, "ostrel-io-" + std::to_string(index));
  thread.detach();
}

void IoLoop::post(std::function<void()> command) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(commandsMutex_);
    wasEmpty = commands_.empty();
    commands_.push_back(std::move(command));
  }
  // The loop takes every queued command at once, so only the first of a batch needs to wake it.
  if (!wasEmpty)
    return;
  const uint64_t one = 1;
  // EAGAIN: the counter is full, so the loop is woken already.
  checkSystemCall(write(wake_, &one, sizeof one) == sizeof one || errno == EAGAIN,
                  "write to the loop's eventfd");
}

void IoLoop::add(const std::shared_ptr<Transfer>& transfer) {
  OSTREL_ASSERT_ON_LOOP(thread_);
  transfers_.emplace(transfer->id(), transfer);
  const CURLcode set = setSocketCallbacks(transfer->easy());
  if (set != CURLE_OK) {
    failTransfer(transfer->id(), easyFailure("curl_easy_setopt", set));
    return;
  }
  const CURLMcode added = curl_multi_add_handle(multi_, transfer->easy());
  if (added != CURLM_OK)
    failTransfer(transfer->id(), multiFailure("curl_multi_add_handle", added));
}

void IoLoop::remove(Transfer& transfer) {
  OSTREL_ASSERT_ON_LOOP(thread_);
  const CURLMcode removed = curl_multi_remove_handle(multi_, transfer.easy());
  // The transfer is ending already, with its own outcome; curl_easy_cleanup takes the handle out
  // of the multi handle in any case.
  if (removed != CURLM_OK)
    report(multiFailure("curl_multi_remove_handle", removed));
  auto found = transfers_.find(transfer.id());
  if (found != transfers_.end()) {
    released_.push_back(std::move(found->second));
    transfers_.erase(found);
  }
}

void IoLoop::scheduleDeadline(Transfer& transfer, Clock::time_point when) {
  OSTREL_ASSERT_ON_LOOP(thread_);
  deadlines_.emplace(when, transfer.id());
}

void IoLoop::markDirty(Transfer& transfer) {
  OSTREL_ASSERT_ON_LOOP(thread_);
  dirty_.push_back(transfer.id());
}

void IoLoop::flushAt(Transfer& transfer, Clock::time_point when) {
  OSTREL_ASSERT_ON_LOOP(thread_);
  flushes_.emplace(when, transfer.id());
}

void IoLoop::failTransfer(uint64_t id, LoopFailure failure) {
  failed_.emplace_back(id, std::move(failure));
}

void IoLoop::failTransfer(CURL* easy, LoopFailure failure) {
  Transfer* raw = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw) == CURLE_OK && raw) {
    failTransfer(raw->id(), std::move(failure));
  } else {
    report(failure);
  }
}

void IoLoop::failAll(const LoopFailure& failure) {
  report(failure);
  for (const auto& [id, transfer] : transfers_)
    failTransfer(id, failure);
}

void IoLoop::endFailed() {
  std::vector<std::pair<uint64_t, LoopFailure>> batch;
  batch.swap(failed_);
  for (auto& [id, failure] : batch) {
    if (auto transfer = running(id))
      transfer->onLoopFailure(failure);
  }
}

std::shared_ptr<Transfer> IoLoop::running(uint64_t id) const {
  auto found = transfers_.find(id);
  return found != transfers_.end() ? found->second : nullptr;
}

void IoLoop::run() {
  thread_.bindToCurrentThread();
  epoll_event events[kMaxEvents];
  for (;;) {
    const int ready = epoll_wait(epoll_, events, kMaxEvents, -1);
    if (ready < 0) {
      checkSystemCall(errno == EINTR, "epoll_wait");
      continue;
    }
    // Before curl runs: a socket still in the set is then open under its number for sure.
    for (int i = 0; i < ready; ++i)
      dropIfUnwanted(events[i].data.fd);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        drain(wake_);
        runCommands();
      } else if (fd == timer_) {
        drain(timer_);
        armed_.reset();
      } else {
        int flags = 0;
        if (events[i].events & EPOLLIN)
          flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT)
          flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP))
          flags |= CURL_CSELECT_ERR;
        // Not if curl has closed or given up the socket since, earlier in this batch.
        if (auto found = sockets_.find(fd); found != sockets_.end() && found->second.wanted)
          runSocketAction(fd, flags);
      }
    }
    runPass();
  }
}

void IoLoop::runSocketAction(curl_socket_t socket, int flags) {
  int running = 0;
  const CURLMcode acted = curl_multi_socket_action(multi_, socket, flags, &running);
  if (acted != CURLM_OK)
    failAll(multiFailure("curl_multi_socket_action", acted));
}

void IoLoop::runPass() {
  runCurlTimer();
  runDeadlines();
  readCompletions();
  endFailed();
  takeDueFlushes();
  flushDirty();
  armTimer();
  endFailed();
  released_.clear();
}

void IoLoop::runCommands() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(commandsMutex_);
    batch.swap(commands_);
  }
  for (auto& command : batch) {
    command();
  }
}

void IoLoop::runCurlTimer() {
  if (curlDue_ && *curlDue_ <= Clock::now()) {
    curlDue_.reset();
    runSocketAction(CURL_SOCKET_TIMEOUT, 0);
  }
}

void IoLoop::runDeadlines() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.top().first <= now) {
    const auto [when, id] = deadlines_.top();
    deadlines_.pop();
    if (auto transfer = running(id))
      transfer->onDeadline(when, now);
  }
}

// A transfer that has finished since it asked is no longer running, and the loop forgets it.
void IoLoop::takeDueFlushes() {
  const auto now = Clock::now();
  while (!flushes_.empty() && flushes_.top().first <= now) {
    dirty_.push_back(flushes_.top().second);
    flushes_.pop();
  }
}

void IoLoop::readCompletions() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    Transfer* raw = nullptr;
    if (curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw) != CURLE_OK || !raw)
      continue;  // not one of ours: every handle the loop adds carries its transfer
    if (auto transfer = running(raw->id()))
      transfer->onDone(message->data.result);
  }
}

void IoLoop::flushDirty() {
  std::vector<uint64_t> batch;
  batch.swap(dirty_);
  for (uint64_t id : batch) {
    if (auto transfer = running(id))
      transfer->flush();
  }
}

void IoLoop::armTimer() {
  std::optional<Clock::time_point> due = curlDue_;
  for (const auto* queue : {&deadlines_, &flushes_}) {
    if (!queue->empty() && (!due || queue->top().first < *due))
      due = queue->top().first;
  }
  // Setting the timer costs a system call (and on a VM an exit) in every pass; an unchanged
  // expiry that has not fired yet stands as it is.
  if (due == armed_)
    return;
  armed_ = due;
  itimerspec expiry{};
  if (due) {
    // steady_clock is CLOCK_MONOTONIC on Linux, so its epoch is the timerfd's. A zero value would
    // disarm the timer; one nanosecond past the epoch fires at once.
    const auto ns = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count());
    expiry.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    expiry.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &expiry, nullptr) != 0)
    failAll(systemFailure("timerfd_settime", errno));
}

CURLcode IoLoop::setSocketCallbacks(CURL* easy) {
  for (const CURLcode set :
       {curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &IoLoop::onOpenSocket),
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this),
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &IoLoop::onCloseSocket),
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this)}) {
    if (set != CURLE_OK)
      return set;
  }
  return CURLE_OK;
}

curl_socket_t IoLoop::onOpenSocket(void* loop, curlsocktype /*purpose*/, curl_sockaddr* address) {
  return static_cast<IoLoop*>(loop)->openSocket(*address);
}

int IoLoop::onCloseSocket(void* loop, curl_socket_t socket) {
  return static_cast<IoLoop*>(loop)->closeSocket(socket);
}

int IoLoop::onSocket(CURL* easy, curl_socket_t socket, int what, void* loop, void* socketData) {
  auto* self = static_cast<IoLoop*>(loop);
  if (what == CURL_POLL_REMOVE) {
    self->forgetSocket(socket, socketData);
  } else {
    self->watchSocket(easy, socket, what, socketData);
  }
  return 0;
}

curl_socket_t IoLoop::openSocket(const curl_sockaddr& address) {
  // What curl does without the callback; on failure curl reports errno as it would.
  const curl_socket_t socket = ::socket(address.family, address.socktype, address.protocol);
  if (socket != CURL_SOCKET_BAD)
    sockets_[socket] = KnownSocket{0, true, false, false};
  return socket;
}

int IoLoop::closeSocket(curl_socket_t socket) {
  auto found = sockets_.find(socket);
  if (found != sockets_.end()) {
    // Out of the set while the number is still curl's; once closed it may be anyone's.
    if (found->second.inSet && stopWatching(socket) != 0)
      report(systemFailure("epoll_ctl", errno));
    sockets_.erase(found);
  }
  // curl takes 1 for a failed close.
  return ::close(socket) == 0 ? 0 : 1;
}

void IoLoop::forgetSocket(curl_socket_t socket, void* token) {
  auto found = sockets_.find(socket);
  // A number the loop no longer holds was closed through it and left the set then; one of
  // another generation names an earlier socket with this number. Both are curl reporting late.
  if (found == sockets_.end() || token != generationToken(found->second.generation))
    return;
  // Left in the set until it next reports an event (dropIfUnwanted) or is closed through the
  // loop: curl closes some sockets without the close callback (libcurl 7.88 does on some
  // paths, and reports their removal late), and their number, free now or another thread's,
  // must not be touched.
  found->second.wanted = false;
}

void IoLoop::dropIfUnwanted(int fd) {
  auto found = sockets_.find(fd);
  if (found == sockets_.end() || found->second.wanted || !found->second.inSet)
    return;
  if (stopWatching(fd) != 0)
    report(systemFailure("epoll_ctl", errno));
  found->second.inSet = false;
  // One curl did not open through the loop is known only while watched.
  if (!found->second.opened)
    sockets_.erase(found);
}

int IoLoop::stopWatching(curl_socket_t socket) {
  return epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
}

void IoLoop::watchSocket(CURL* easy, curl_socket_t socket, int what, void* token) {
  KnownSocket& known = sockets_[socket];
  // No data yet: a new entry of curl's for the number, which no earlier report may name.
  if (!token)
    known.generation = ++lastGeneration_;
  // Otherwise curl's entry for an earlier socket with this number may serve the live one now.
  void* const current = generationToken(known.generation);
  if (token != current) {
    const CURLMcode assigned = curl_multi_assign(multi_, socket, current);
    if (assigned != CURLM_OK) {
      failTransfer(easy, multiFailure("curl_multi_assign", assigned));
      return;
    }
  }
  epoll_event event{};
  event.data.fd = socket;
  if (what & CURL_POLL_IN)
    event.events |= EPOLLIN;
  if (what & CURL_POLL_OUT)
    event.events |= EPOLLOUT;
  // A socket curl closed without the close callback left the set unseen, so the set may hold
  // the number or not whatever the loop last did.
  const bool was = known.inSet;
  known.inSet = epoll_ctl(epoll_, was ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) == 0 ||
                ((errno == ENOENT || errno == EEXIST) &&
                 epoll_ctl(epoll_, was ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event) == 0);
  known.wanted = known.inSet;
  if (!known.inSet)
    failTransfer(easy, systemFailure("epoll_ctl", errno));
}

int IoLoop::onTimer(CURLM* /*multi*/, long timeoutMs, void* loopPointer) {
  auto* loop = static_cast<IoLoop*>(loopPointer);
  if (timeoutMs < 0) {
    loop->curlDue_.reset();
  } else {
    loop->curlDue_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

}  // namespace ostrel::net::detail