#include <ostrel/dispatch/main_queue.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <ostrel/dispatch/thread_name.h>

namespace ostrel::dispatch {
namespace {

thread_local bool onPlatformThread = false;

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
    std::unique_lock lock(mutex_);
    if (!onPlatformThread && items_.size() >= kPendingLimit) {
      ++waitingProducers_;
      hasRoom_.wait(lock, [this] { return items_.size() < kPendingLimit; });
      --waitingProducers_;
    }
    items_.push_back(std::move(work));
    if (platformThreadWaits_)
      hasItems_.notify_one();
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
        platformThreadWaits_ = true;
        hasItems_.wait(lock, [this] { return !items_.empty(); });
        platformThreadWaits_ = false;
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

  mutable std::mutex mutex_;
  std::condition_variable hasItems_;
  std::condition_variable hasRoom_;
  std::deque<WorkItem> items_;
  std::size_t waitingProducers_ = 0;
  bool platformThreadWaits_ = false;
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