#include <ostrel/dispatch/serial_queue.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <ostrel/dispatch/worker_pool.h>

namespace ostrel::dispatch {
namespace {

// Whether the calling thread runs a queue's item for its poster (asyncOrRunHere).
thread_local bool forPoster = false;

// A strand on the shared worker pool. While it has items, exactly one drain job for it is posted
// or running, or a poster's thread runs them; the job runs items in order and, after a short time
// slice, posts itself again at the back of the pool's queue so that a busy queue cannot keep a
// worker from the others.
class Strand final : public SerialQueue {
 public:
  Strand(std::string label, SerialQueueOptions options)
      : label_(std::move(label)), options_(options) {}

  void async(WorkItem work) override {
    {
      std::lock_guard lock(mutex_);
      items_.push_back({std::move(work), current == this});
      if (busy_) {
        return;
      }
      busy_ = true;
    }
    postDrain();
  }

  void asyncOrRunHere(WorkItem work) override {
    if (!options_.runsOnIdlePoster) {
      async(std::move(work));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (busy_) {
        items_.push_back({std::move(work), current == this});
        return;
      }
      busy_ = true;
    }
    runForPoster(std::move(work));
  }

  bool runsOnIdlePoster() const override { return options_.runsOnIdlePoster; }

  bool isCurrent() const override { return current == this; }

  const std::string& label() const override { return label_; }

 private:
  static constexpr std::chrono::milliseconds kTimeSlice{1};
  static constexpr std::size_t kCompactAfter = 64;

  struct Pending {
    WorkItem work;
    // Posted from inside one of this queue's items: on a poster's thread, from the items it runs.
    bool fromOwnItem;
  };

  // The strand whose item the calling thread is running, if any.
  static thread_local const Strand* current;

  void postDrain() {
    WorkerPool::shared().post(
        [self = std::static_pointer_cast<Strand>(shared_from_this())] { self->drain(); });
  }

  void drain() {
    WorkerPool::showQueue(label_);
    const auto sliceEnd = std::chrono::steady_clock::now() + kTimeSlice;
    while (std::optional<WorkItem> item = takeNext()) {
      runItem(std::move(*item));
      if (std::chrono::steady_clock::now() >= sliceEnd) {
        postDrain();
        return;
      }
    }
  }

  // On the poster's thread, holding the strand as a drain job would: `work`, then what it posted
  // here itself, up to the limit. The poster's items may let go of the last holder of the queue,
  // so the strand holds itself until it is done.
  void runForPoster(WorkItem work) {
    const auto self = shared_from_this();
    const bool outer = std::exchange(forPoster, true);
    runItem(std::move(work));
    std::size_t ran = 1;
    while (std::optional<WorkItem> item = takeNextForPoster(ran == kMostItemsForPoster)) {
      runItem(std::move(*item));
      ++ran;
    }
    forPoster = outer;
  }

  // The next item, or nothing (and the drain job ends) when none is left.
  std::optional<WorkItem> takeNext() {
    std::lock_guard lock(mutex_);
    if (next_ == items_.size()) {
      becomeIdle();
      return std::nullopt;
    }
    return takeHead();
  }

  // The next item when the poster's own items posted it and the poster may run more. Otherwise
  // nothing: the strand is idle when none is left, or a worker takes over what is.
  std::optional<WorkItem> takeNextForPoster(bool limitReached) {
    {
      std::lock_guard lock(mutex_);
      if (next_ == items_.size()) {
        becomeIdle();
        return std::nullopt;
      }
      if (!limitReached && items_[next_].fromOwnItem) {
        return takeHead();
      }
    }
    postDrain();
    return std::nullopt;
  }

  // Requires mutex_.
  void becomeIdle() {
    items_.clear();
    next_ = 0;
    busy_ = false;
  }

  // Requires mutex_ and an item pending.
  WorkItem takeHead() {
    WorkItem item = std::move(items_[next_++].work);
    // A queue that never runs dry drops its taken items now and then, so they cannot pile up.
    if (next_ >= kCompactAfter && 2 * next_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(next_));
      next_ = 0;
    }
    return item;
  }

  // A poster's thread may be inside another queue's item already: that one is current again after.
  void runItem(WorkItem item) {
    const Strand* outer = std::exchange(current, this);
    item();
    item = nullptr;  // captures are released while the strand is still current
    current = outer;
  }

  const std::string label_;
  std::mutex mutex_;
  // The items from `next_` on are pending; the vector is emptied (keeping its capacity) once they
  // have all been taken. Not a deque: that allocates its first block of 512 bytes up front, and a
  // process may hold ten thousand idle queues, one per session.
  std::vector<Pending> items_;
  std::size_t next_ = 0;
  // Beside busy_, so that a queue takes no more room for it.
  const SerialQueueOptions options_;
  // A drain job is posted or running, or a poster's thread runs the items.
  bool busy_ = false;
};

thread_local const Strand* Strand::current = nullptr;

}  // namespace

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label, SerialQueueOptions options) {
  return std::make_shared<Strand>(std::move(label), options);
}

bool SerialQueue::runningForPoster() {
  return forPoster;
}

}  // namespace ostrel::dispatch
