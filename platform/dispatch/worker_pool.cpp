#include <ostrel/dispatch/worker_pool.h>

#include <pthread.h>

#include <thread>
#include <utility>

namespace dispatch {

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
  std::thread([this] {
    pthread_setname_np(pthread_self(), "ostrel-watchdog");
    runWatchdog();
  }).detach();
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

void WorkerPool::startWorker() {
  ++workers_;
  std::thread([this] {
    pthread_setname_np(pthread_self(), "ostrel-worker");
    runWorker();
  }).detach();
}

void WorkerPool::runWorker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idleWorkers_;
      const bool woken = workAvailable_.wait_for(lock, kIdleExit, [this] { return wakeups_ > 0; });
      if (woken) {
        --wakeups_;
      }
      --idleWorkers_;
      if (!woken && workers_ > kBaseWorkers) {
        --workers_;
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

}  // namespace dispatch
