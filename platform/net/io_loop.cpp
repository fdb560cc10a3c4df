/*
 * Runs libcurl transfers on a small fixed set of event-loop threads, each with its own curl multi
 * handle and epoll set. Other threads reach a loop by posting commands, which wake it through an
 * eventfd; the maps, queues and curl handles have no lock and belong to the loop's thread. curl
 * asks for socket watches and timeouts through two callbacks, and the loop reports readiness and
 * expiry back to it. After a batch of events, one pass runs what is due, reports finished
 * transfers, flushes marked ones and rearms the single timer that serves both curl and the
 * deadlines.
 */
#include <ostrel/net/io_loop.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ostrel/net/curl_transfer.h>

namespace net::detail {
namespace {

// Not a limit on sockets: epoll is level-triggered here, so descriptors beyond 64 are reported by
// the next wait.
constexpr int kMaxEvents = 64;
// Connections one loop opens to one host and port at most; further transfers wait for one to be
// free (as a browser does), so thousands of tasks to one server do not flood its accept queue.
constexpr long kMaxConnectionsPerHost = 16;

void checkSystemCall(bool ok, const char* what) {
  if (!ok) {
    // The loop cannot run without its descriptors; nothing sensible remains to be done.
    std::fprintf(stderr, "ostrel: %s failed: %s\n", what, std::strerror(errno));
    std::abort();
  }
}

// Reads until the non-blocking descriptor has nothing left. An unread timer or eventfd would stay
// readable and make epoll_wait return at once, over and over.
void drain(int fd) {
  uint64_t count = 0;
  while (read(fd, &count, sizeof count) == sizeof count) {
  }
}

void watch(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  checkSystemCall(epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0, "epoll_ctl");
}

// Half the cores, held between 2 and 4: 6 cores give 3 loops, 16 give 4. An unknown core count is
// reported as 0 and gives 2.
int loopCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores / 2, 2u, 4u));
}

}  // namespace

IoLoop& IoLoop::next() {
  // Leaked on purpose: transfers may still run while static objects are being destroyed.
  static std::vector<IoLoop*>* const loops = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* all = new std::vector<IoLoop*>();
    for (int i = 0; i < loopCount(); ++i) {
      all->push_back(new IoLoop());
    }
    return all;
  }();
  // Hands out loops in rotation; with 2 loops, turns 0, 1, 2 pick loops 0, 1, 0. Relaxed order is
  // enough because no other data depends on the counter.
  static std::atomic<size_t> turn{0};
  return *(*loops)[turn.fetch_add(1, std::memory_order_relaxed) % loops->size()];
}

IoLoop::IoLoop()
    : multi_(curl_multi_init()),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      timer_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  checkSystemCall(multi_ != nullptr, "curl_multi_init");
  checkSystemCall(epoll_ >= 0 && timer_ >= 0 && wake_ >= 0, "loop descriptors");
  watch(epoll_, timer_);
  watch(epoll_, wake_);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &IoLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &IoLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
  // Started last, since run() uses the descriptors and the multi handle at once.
  thread_ = std::thread([this] { run(); });
  thread_.detach();
}

// The command is queued before the wake-up is written, so a loop that wakes finds it.
void IoLoop::post(std::function<void()> command) {
  {
    std::lock_guard lock(commandsMutex_);
    commands_.push_back(std::move(command));
  }
  const uint64_t one = 1;
  // A full counter (impossible in practice) still leaves the loop woken.
  [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
}

void IoLoop::add(const std::shared_ptr<Transfer>& transfer) {
  transfers_.emplace(transfer->id(), transfer);
  curl_multi_add_handle(multi_, transfer->easy());
}

// The loop's reference moves to released_ and is dropped at the end of a pass, so a transfer can
// remove itself from inside its own method. Its entries in deadlines_ and dirty_ stay behind and
// are skipped when their id is no longer found.
void IoLoop::remove(Transfer& transfer) {
  curl_multi_remove_handle(multi_, transfer.easy());
  auto found = transfers_.find(transfer.id());
  if (found != transfers_.end()) {
    released_.push_back(std::move(found->second));
    transfers_.erase(found);
  }
}

void IoLoop::scheduleDeadline(Transfer& transfer, Clock::time_point when) {
  deadlines_.emplace(when, transfer.id());
}

void IoLoop::markDirty(Transfer& transfer) {
  dirty_.push_back(transfer.id());
}

void IoLoop::run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    const int ready = epoll_wait(epoll_, events, kMaxEvents, -1);
    if (ready < 0) {
      checkSystemCall(errno == EINTR, "epoll_wait");
      continue;
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        // Drained before the commands are taken: a post that arrives in between makes the eventfd
        // readable again, so its wake-up is not lost.
        drain(wake_);
        runCommands();
      } else if (fd == timer_) {
        drain(timer_);
      } else {
        int flags = 0;
        if (events[i].events & EPOLLIN)
          flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT)
          flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP))
          flags |= CURL_CSELECT_ERR;
        int running = 0;
        curl_multi_socket_action(multi_, fd, flags, &running);
      }
    }
    runPass();
  }
}

// The timer is armed last because the earlier steps can change curl's timeout and the deadline
// queue.
void IoLoop::runPass() {
  runCurlTimer();
  runDeadlines();
  readCompletions();
  flushDirty();
  released_.clear();
  armTimer();
}

void IoLoop::runCommands() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(commandsMutex_);
    // Swapping lets commands run without the lock, so a command may itself post; what it posts
    // waits for the next batch.
    batch.swap(commands_);
  }
  for (auto& command : batch) {
    command();
  }
}

void IoLoop::runCurlTimer() {
  if (curlDue_ && *curlDue_ <= Clock::now()) {
    // Cleared before the call, because curl may set a new timeout through onTimer during it, and
    // clearing afterwards would lose that.
    curlDue_.reset();
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

void IoLoop::runDeadlines() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.top().first <= now) {
    const auto [when, id] = deadlines_.top();
    // Popped before the callback, which may schedule another deadline and so change the top of the
    // queue.
    deadlines_.pop();
    auto found = transfers_.find(id);
    if (found != transfers_.end()) {
      // Keep the transfer alive while it may remove itself from the map.
      auto transfer = found->second;
      transfer->onDeadline(when, now);
    }
  }
}

void IoLoop::readCompletions() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    Transfer* raw = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    // Copied out first: the message does not outlive removal of its handle from the multi, which
    // onDone may bring about.
    const CURLcode result = message->data.result;
    auto found = transfers_.find(raw->id());
    if (found != transfers_.end()) {
      auto transfer = found->second;
      transfer->onDone(result);
    }
  }
}

void IoLoop::flushDirty() {
  std::vector<uint64_t> batch;
  batch.swap(dirty_);
  for (uint64_t id : batch) {
    auto found = transfers_.find(id);
    if (found != transfers_.end()) {
      auto transfer = found->second;
      transfer->flush();
    }
  }
}

void IoLoop::armTimer() {
  std::optional<Clock::time_point> due = curlDue_;
  if (!deadlines_.empty() && (!due || deadlines_.top().first < *due)) {
    due = deadlines_.top().first;
  }
  // Left at zero when nothing is due, which disarms the timer. A due time of 5.25 s becomes 5 s
  // and 250,000,000 ns.
  itimerspec expiry{};
  if (due) {
    // steady_clock is CLOCK_MONOTONIC on Linux, so its epoch is the timerfd's. A zero value would
    // disarm the timer; one nanosecond past the epoch fires at once.
    const auto ns = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count());
    expiry.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    expiry.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &expiry, nullptr);
}

int IoLoop::onSocket(CURL* /*easy*/, curl_socket_t socket, int what, void* loopPointer,
                     void* /*socketData*/) {
  auto* loop = static_cast<IoLoop*>(loopPointer);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, socket, nullptr);
    loop->watched_.erase(socket);
    return 0;
  }
  epoll_event event{};
  event.data.fd = socket;
  if (what & CURL_POLL_IN)
    event.events |= EPOLLIN;
  if (what & CURL_POLL_OUT)
    event.events |= EPOLLOUT;
  // insert reports false for a socket already in the set, which selects MOD over ADD. If such a
  // socket was closed and its number reused, epoll has dropped it, MOD fails and the ADD below
  // takes over.
  const bool known = !loop->watched_.insert(socket).second;
  // A descriptor number curl closed and opened again may be stale in either direction.
  if (epoll_ctl(loop->epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) != 0) {
    epoll_ctl(loop->epoll_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event);
  }
  return 0;
}

// Only records the time; runCurlTimer calls curl later, outside this callback. A timeout of 0 is
// due at once, and a negative one means curl wants no timer.
int IoLoop::onTimer(CURLM* /*multi*/, long timeoutMs, void* loopPointer) {
  auto* loop = static_cast<IoLoop*>(loopPointer);
  if (timeoutMs < 0) {
    loop->curlDue_.reset();
  } else {
    loop->curlDue_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

}  // namespace net::detail
