#include <ostrel/dispatch/main_queue.h>

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/dispatch/thread_name.h>

namespace ostrel::dispatch {
namespace {

thread_local bool onPlatformThread = false;

// What the platform thread sleeps on while it watches no descriptor: a counter that each wake-up
// moves on. Unlike a condition variable, a wake-up costs one system call on each side, and the
// woken thread does not take the queue's mutex marked as contended (so its next unlock makes no
// system call either).
class WakeWord {
 public:
  // Read before the caller lets go of the state it checked; `sleep` returns at once if a
  // wake-up came in between.
  uint32_t current() const { return word_.load(std::memory_order_acquire); }
  void sleep(uint32_t seen) {
    while (word_.load(std::memory_order_acquire) == seen) {
      // EINTR and EAGAIN (the word moved on already) both mean: look again.
      syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
  }
  void wake() {
    word_.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  std::atomic<uint32_t> word_{0};
};

// What the platform thread sleeps on while it watches descriptors: an eventfd polled beside
// them. A wake-up is one write; the sleeper reads it back only when the poll says it was written.
class WakeEvent {
 public:
  WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  int fd() const { return fd_; }
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
  }
  void consume() {
    uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;  // never closed: the queue lives as long as the process
};

// How the platform thread sleeps right now, so that a post knows what to wake it with.
enum class Sleep { awake, onWord, onDescriptors };

// A watch is known by its number as well as its descriptor: a descriptor closed after its watch
// stopped may be opened again and watched anew while a poll of the old one is still being read.
struct Watch {
  int fd;
  uint64_t number;
  std::shared_ptr<const MainQueue::ReadableHandler> handler;
};

// The platform thread, its FIFO of items and its watched descriptors. Started by the constructor,
// runs for the rest of the process.
class PlatformThreadQueue final : public MainQueue {
 public:
  PlatformThreadQueue() {
    std::thread platform([this] {
      onPlatformThread = true;
      run();
    });
    nameThread(platform, "ostrel-platform");
    platform.detach();
  }

  void async(WorkItem work) override {
    Sleep woken = Sleep::awake;
    {
      std::unique_lock lock(mutex_);
      if (mayWaitForRoom() && items_.size() >= kPendingLimit) {
        ++waitingProducers_;
        hasRoom_.wait(lock, [this] { return items_.size() < kPendingLimit; });
        --waitingProducers_;
      }
      items_.push_back(std::move(work));
      // Only the first post to a sleeping platform thread wakes it.
      woken = std::exchange(sleep_, Sleep::awake);
    }
    // Outside the lock, so that the woken thread does not run into it.
    wake(woken);
  }

  void watchReadable(int fd, ReadableHandler onReadable) override {
    auto handler = std::make_shared<const ReadableHandler>(std::move(onReadable));
    std::shared_ptr<const ReadableHandler> previous;  // destroyed outside the lock
    Sleep woken = Sleep::awake;
    {
      std::lock_guard lock(mutex_);
      if (auto* watch = watchOf(fd)) {
        previous = std::exchange(watch->handler, std::move(handler));
      } else {
        watches_.push_back({fd, ++watchesMade_, std::move(handler)});
      }
      // A sleeping platform thread polls again, now with `fd`.
      woken = std::exchange(sleep_, Sleep::awake);
    }
    wake(woken);
  }

  void stopWatching(int fd) override {
    std::shared_ptr<const ReadableHandler> removed;  // destroyed outside the lock
    Sleep woken = Sleep::awake;
    {
      std::unique_lock lock(mutex_);
      const auto found = findWatch(fd);
      if (found == watches_.end() && callingFd_ != fd)
        return;
      if (found != watches_.end()) {
        removed = std::move(found->handler);
        watches_.erase(found);
      }
      if (!onPlatformThread) {
        handlerReturned_.wait(lock, [this, fd] { return callingFd_ != fd; });
        // A platform thread asleep on its descriptors polls again without `fd`, which the caller
        // may close now.
        if (sleep_ == Sleep::onDescriptors)
          woken = std::exchange(sleep_, Sleep::awake);
      }
    }
    wake(woken);
  }

  std::size_t waitingProducers() const override {
    std::lock_guard lock(mutex_);
    return waitingProducers_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    std::size_t ranSinceLook = 0;
    for (;;) {
      if (dueToLook(ranSinceLook)) {
        lookAtDescriptors(lock);
        ranSinceLook = 0;
      } else if (items_.empty()) {
        sleepOnWord(lock);
      } else {
        runNextItem(lock);
        ++ranSinceLook;
      }
    }
  }

  // Neither the platform thread, which alone makes room, nor a thread running a queue's item
  // for its poster (an I/O loop, which every transfer it runs waits on) may wait.
  static bool mayWaitForRoom() { return !onPlatformThread && !SerialQueue::runningForPoster(); }

  // Called with the lock held.
  bool dueToLook(std::size_t ranSinceLook) const {
    if (watches_.empty())
      return false;
    return items_.empty() || (ranSinceLook >= kPendingLimit && items_.size() <= kPendingLimit);
  }

  void runNextItem(std::unique_lock<std::mutex>& lock) {
    WorkItem item = std::move(items_.front());
    items_.pop_front();
    // Each item taken makes room for one producer: wake one, and only if one waits.
    if (waitingProducers_ > 0 && items_.size() < kPendingLimit) {
      hasRoom_.notify_one();
    }
    lock.unlock();
    item();
    item = nullptr;  // captures are released on the platform thread, outside the lock
    lock.lock();
  }

  void sleepOnWord(std::unique_lock<std::mutex>& lock) {
    sleep_ = Sleep::onWord;
    const uint32_t seen = wakeWord_.current();
    lock.unlock();
    wakeWord_.sleep(seen);
    lock.lock();
  }

  // Polls the watched descriptors, and calls the handler of each that is ready. With no item
  // queued it sleeps until one is ready or a post (or a change of watches) wakes it; otherwise it
  // only looks.
  void lookAtDescriptors(std::unique_lock<std::mutex>& lock) {
    const bool sleep = items_.empty();
    polled_.clear();
    polledWatches_.clear();
    if (sleep)
      polled_.push_back({wakeEvent_.fd(), POLLIN, 0});
    for (const Watch& watch : watches_) {
      polled_.push_back({watch.fd, POLLIN, 0});
      polledWatches_.push_back(watch.number);
    }
    if (sleep)
      sleep_ = Sleep::onDescriptors;
    lock.unlock();

    const int ready = ::poll(polled_.data(), polled_.size(), sleep ? -1 : 0);
    if (sleep) {
      lock.lock();
      sleep_ = Sleep::awake;  // woken by a descriptor: posts from now on need not wake
      lock.unlock();
      if (polled_.front().revents & POLLIN)
        wakeEvent_.consume();
    }
    // A failed poll (EINTR) is looked at again on the next turn.
    const std::size_t first = sleep ? 1 : 0;
    for (std::size_t i = first; ready > 0 && i < polled_.size(); ++i) {
      if (polled_[i].revents != 0)
        callHandler(polled_[i].fd, polledWatches_[i - first], lock);
    }
    lock.lock();
  }

  // Called without the lock; calls the handler of `fd` if the watch that was polled still stands.
  void callHandler(int fd, uint64_t number, std::unique_lock<std::mutex>& lock) {
    lock.lock();
    const Watch* watch = watchOf(fd);
    auto handler = watch && watch->number == number ? watch->handler : nullptr;
    if (handler)
      callingFd_ = fd;
    lock.unlock();
    if (!handler)
      return;
    (*handler)();
    handler = nullptr;  // released before a stopWatching waiting for the call may return
    lock.lock();
    callingFd_ = -1;
    lock.unlock();
    handlerReturned_.notify_all();
  }

  std::vector<Watch>::iterator findWatch(int fd) {
    return std::find_if(watches_.begin(), watches_.end(),
                        [fd](const Watch& watch) { return watch.fd == fd; });
  }
  Watch* watchOf(int fd) {
    const auto found = findWatch(fd);
    return found == watches_.end() ? nullptr : &*found;
  }

  void wake(Sleep woken) {
    if (woken == Sleep::onWord)
      wakeWord_.wake();
    else if (woken == Sleep::onDescriptors)
      wakeEvent_.wake();
  }

  mutable std::mutex mutex_;
  WakeWord wakeWord_;
  WakeEvent wakeEvent_;
  std::condition_variable hasRoom_;
  std::condition_variable handlerReturned_;
  std::deque<WorkItem> items_;
  std::vector<Watch> watches_;
  std::size_t waitingProducers_ = 0;
  // Set by the platform thread as it goes to sleep, cleared by the post that wakes it.
  Sleep sleep_ = Sleep::awake;
  // The descriptor whose handler the platform thread is calling, or -1.
  int callingFd_ = -1;
  uint64_t watchesMade_ = 0;
  // The platform thread's own: what it last polled, and the number of each watch polled.
  std::vector<pollfd> polled_;
  std::vector<uint64_t> polledWatches_;
};

}  // namespace

MainQueue& mainQueue() {
  // Leaked on purpose: the platform thread runs until the process ends.
  static auto* queue = new PlatformThreadQueue();
  return *queue;
}

bool isPlatformThread() {
  return onPlatformThread;
}

}  // namespace ostrel::dispatch
