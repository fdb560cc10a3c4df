#include <ostrel/dispatch/concurrent_queue.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace ostrel::dispatch {
namespace {

enum class Kind { kPlain, kBarrier };

// A caller waiting for its turn. It lives on the caller's stack; the queue only points at it.
struct Waiter {
  explicit Waiter(Kind k) : kind(k) {}
  const Kind kind;
  bool admitted = false;
  std::condition_variable turn;
};

}  // namespace

// Callers are admitted strictly in arrival order: plain items join the running ones while no
// barrier runs and nobody waits ahead of them; a barrier waits until nothing runs. Each waiter
// has its own condition variable, so a release wakes only the callers it admits.
struct ConcurrentQueue::State {
  mutable std::mutex mutex;
  std::deque<Waiter*> waiting;
  std::size_t runningPlain = 0;
  bool barrierRunning = false;

  bool canStart(Kind kind) const {
    if (kind == Kind::kBarrier) {
      return !barrierRunning && runningPlain == 0;
    }
    return !barrierRunning;
  }

  void markStarted(Kind kind) {
    if (kind == Kind::kBarrier) {
      barrierRunning = true;
    } else {
      ++runningPlain;
    }
  }

  void enter(Kind kind) {
    std::unique_lock lock(mutex);
    if (waiting.empty() && canStart(kind)) {
      markStarted(kind);
      return;
    }
    Waiter self(kind);
    waiting.push_back(&self);
    self.turn.wait(lock, [&self] { return self.admitted; });
  }

  void leave(Kind kind) {
    std::lock_guard lock(mutex);
    if (kind == Kind::kBarrier) {
      barrierRunning = false;
    } else {
      --runningPlain;
    }
    admitWaiting();
  }

  // Admits waiters from the front for as long as the one in front can start.
  void admitWaiting() {
    while (!waiting.empty() && canStart(waiting.front()->kind)) {
      Waiter* next = waiting.front();
      waiting.pop_front();
      markStarted(next->kind);
      next->admitted = true;
      next->turn.notify_one();
    }
  }

  void run(Kind kind, const WorkItem& work) {
    enter(kind);
    struct Leave {
      State* state;
      Kind kind;
      ~Leave() { state->leave(kind); }
    } leaveOnExit{this, kind};
    work();
  }
};

ConcurrentQueue::ConcurrentQueue(std::string label)
    : label_(std::move(label)), state_(std::make_unique<State>()) {}

ConcurrentQueue::~ConcurrentQueue() = default;

void ConcurrentQueue::sync(const WorkItem& work) {
  state_->run(Kind::kPlain, work);
}

void ConcurrentQueue::barrierSync(const WorkItem& work) {
  state_->run(Kind::kBarrier, work);
}

const std::string& ConcurrentQueue::label() const {
  return label_;
}

std::size_t ConcurrentQueue::waitingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace ostrel::dispatch