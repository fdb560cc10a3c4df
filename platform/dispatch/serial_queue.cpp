#include <ostrel/dispatch/serial_queue.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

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
    if (items_.empty()) {
      drainPosted_ = false;
      return std::nullopt;
    }
    WorkItem item = std::move(items_.front());
    items_.pop_front();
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
  std::deque<WorkItem> items_;
  bool drainPosted_ = false;
};

thread_local const Strand* Strand::current = nullptr;

}  // namespace

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label) {
  return std::make_shared<Strand>(std::move(label));
}

}  // namespace ostrel::dispatch