#include <ostrel/dispatch/main_queue.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <ostrel/dispatch/thread_name.h>

namespace ostrel::dispatch {
namespace {

thread_local bool onPlatformThread = false;

// What the platform thread sleeps on: a counter that each wake-up moves on. Unlike a condition
// variable, a wake-up costs one system call on each side, and the woken thread does not take the
// queue's mutex marked as contended (so its next unlock makes no system call either).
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

// The platform thread and its FIFO of items. Started by the constructor, runs for the rest of
// the process.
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
    bool wake = false;
    {
      std::unique_lock lock(mutex_);
      if (mayWaitForRoom() && items_.size() >= kPendingLimit) {
        ++waitingProducers_;
        hasRoom_.wait(lock, [this] { return items_.size() < kPendingLimit; });
        --waitingProducers_;
      }
      items_.push_back(std::move(work));
      // Only the first post to a sleeping platform thread wakes it.
      wake = std::exchange(platformThreadSleeps_, false);
    }
    // Outside the lock, so that the woken thread does not run into it.
    if (wake)
      wakeWord_.wake();
  }

  std::size_t waitingProducers() const override {
    std::lock_guard lock(mutex_);
    return waitingProducers_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (items_.empty()) {
        platformThreadSleeps_ = true;
        const uint32_t seen = wakeWord_.current();
        lock.unlock();
        wakeWord_.sleep(seen);
        lock.lock();
        continue;
      }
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
  }

  // Neither the platform thread, which alone makes room, nor a thread running a queue's item
  // for its poster (an I/O loop, which every transfer it runs waits on) may wait.
  static bool mayWaitForRoom() { return !onPlatformThread && !SerialQueue::runningForPoster(); }

  mutable std::mutex mutex_;
  WakeWord wakeWord_;
  std::condition_variable hasRoom_;
  std::deque<WorkItem> items_;
  std::size_t waitingProducers_ = 0;
  // Set by the platform thread as it goes to sleep on wakeWord_, cleared by the post that wakes it.
  bool platformThreadSleeps_ = false;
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