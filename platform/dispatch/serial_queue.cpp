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

// A strand on the shared worker pool. While it has items, exactly one drain job for it is posted
// or running; the job runs items in order and, after a short time slice, posts itself again at
// the back of the pool's queue so that a busy queue cannot keep a worker from the others.
class Strand final : public SerialQueue {
 public:
  explicit Strand(std::string label) : label_(std::move(label)) {}

  void async(WorkItem work) override {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(work));
      if (drainPosted_) {
        return;
      }
      drainPosted_ = true;
    }
    postDrain();
  }

  bool isCurrent() const override { return current == this; }

  const std::string& label() const override { return label_; }

 private:
  static constexpr std::chrono::milliseconds kTimeSlice{1};
  static constexpr std::size_t kCompactAfter = 64;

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

  // The next item, or nothing (and the drain job ends) when none is left.
  std::optional<WorkItem> takeNext() {
    std::lock_guard lock(mutex_);
    if (next_ == items_.size()) {
      items_.clear();
      next_ = 0;
      drainPosted_ = false;
      return std::nullopt;
    }
    WorkItem item = std::move(items_[next_++]);
    // A queue that never runs dry drops its taken items now and then, so they cannot pile up.
    if (next_ >= kCompactAfter && 2 * next_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(next_));
      next_ = 0;
    }
    return item;
  }

  void runItem(WorkItem item) {
    current = this;
    item();
    item = nullptr;  // captures are released while the strand is still current
    current = nullptr;
  }

  const std::string label_;
  std::mutex mutex_;
  // The items from `next_` on are pending; the vector is emptied (keeping its capacity) once they
  // have all been taken. Not a deque: that allocates its first block of 512 bytes up front, and a
  // process may hold ten thousand idle queues, one per session.
  std::vector<WorkItem> items_;
  std::size_t next_ = 0;
  bool drainPosted_ = false;
};

thread_local const Strand* Strand::current = nullptr;

}  // namespace

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label) {
  return std::make_shared<Strand>(std::move(label));
}

}  // namespace ostrel::dispatch