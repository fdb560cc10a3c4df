#include <ostrel/dispatch/worker_pool.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <ostrel/dispatch/thread_name.h>

namespace ostrel::dispatch {
namespace {

// The calling worker's number (none on other threads) and the queue label its name shows.
thread_local std::optional<std::size_t> workerNumber;
thread_local std::string shownQueue;

std::string idleName(std::size_t number) {
  return "ostrel-work-" + std::to_string(number);
}

}  // namespace

WorkerPool& WorkerPool::shared() {
  // Leaked on purpose: detached workers may still use the pool while statics are destroyed.
  static auto* pool = new WorkerPool();
  return *pool;
}

WorkerPool::WorkerPool() {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kBaseWorkers; ++i) {
    startWorker();
  }
  std::thread watchdog([this] { runWatchdog(); });
  nameThread(watchdog, "ostrel-watchdog");
  watchdog.detach();
}

void WorkerPool::post(WorkItem job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idleWorkers_ > wakeups_) {
    ++wakeups_;
    workAvailable_.notify_one();
  }
  wakeWatchdogIfStalled();
}

std::size_t WorkerPool::workerCount() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void WorkerPool::showQueue(const std::string& label) {
  if (!workerNumber || shownQueue == label)
    return;
  shownQueue = label;
  const std::string suffix = "#" + std::to_string(*workerNumber);
  nameCurrentThread(threadNameFor(label, kMaxThreadName - suffix.size()) + suffix);
}

void WorkerPool::startWorker() {
  ++workers_;
  const auto freeNumber = std::find(numbersInUse_.begin(), numbersInUse_.end(), false);
  const auto number = static_cast<std::size_t>(freeNumber - numbersInUse_.begin());
  if (freeNumber == numbersInUse_.end())
    numbersInUse_.push_back(true);
  else
    *freeNumber = true;
  std::thread worker([this, number] {
    workerNumber = number;
    runWorker(number);
  });
  nameThread(worker, idleName(number));
  worker.detach();
}

// A worker that ran a queue's items takes its own name back when it has nothing to do.
void WorkerPool::goIdle() {
  if (!shownQueue.empty()) {
    shownQueue.clear();
    nameCurrentThread(idleName(*workerNumber));
  }
}

void WorkerPool::runWorker(std::size_t number) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      // Still named after the queue it ran: it waits a little before it takes its name back.
      const bool named = !shownQueue.empty();
      ++idleWorkers_;
      const bool woken = workAvailable_.wait_for(lock, named ? kNameBackAfter : kIdleExit,
                                                 [this] { return wakeups_ > 0; });
      if (woken) {
        --wakeups_;
      }
      --idleWorkers_;
      if (!woken && named) {
        goIdle();
        continue;
      }
      if (!woken && workers_ > kBaseWorkers) {
        --workers_;
        numbersInUse_[number] = false;
        return;
      }
      continue;
    }
    WorkItem job = std::move(jobs_.front());
    jobs_.pop_front();
    wakeWatchdogIfStalled();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is released outside the lock
    lock.lock();
    ++finishedJobs_;
  }
}

bool WorkerPool::looksStalled() const {
  return !jobs_.empty() && idleWorkers_ == 0;
}

// Called wherever the pool may turn stalled: a job is added, or a worker takes one and leaves
// others waiting.
void WorkerPool::wakeWatchdogIfStalled() {
  if (watchdogParked_ && looksStalled()) {
    watchdogWake_.notify_one();
  }
}

void WorkerPool::runWatchdog() {
  std::unique_lock lock(mutex_);
  for (;;) {
    watchdogParked_ = true;
    watchdogWake_.wait(lock, [this] { return looksStalled(); });
    watchdogParked_ = false;

    const std::uint64_t finishedBefore = finishedJobs_;
    watchdogWake_.wait_for(lock, kStallTime, [] { return false; });
    if (looksStalled() && finishedJobs_ == finishedBefore && workers_ < kMaxWorkers) {
      startWorker();
    }
  }
}

}  // namespace ostrel::dispatch