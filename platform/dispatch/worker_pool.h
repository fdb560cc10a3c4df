#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/dispatch/serial_queue.h>

namespace ostrel::dispatch {

// The process-wide pool of worker threads that serial queues run on. Jobs are taken in the order
// they were posted; a job may post further jobs.
//
// The pool starts with kBaseWorkers threads. A watchdog thread notices when jobs are waiting, no
// worker is idle and no job has finished for kStallTime: the workers are then taken to be blocked
// (a slow file operation, a wait on another thread) and one more worker is started, up to
// kMaxWorkers. A worker above the base count exits after kIdleExit without work.
//
// Workers are named "ostrel-work-N" (N from 0, the lowest number no running worker has); while a
// worker runs a queue's items it is named after the queue, "<label>#N" with the label cut to fit.
// A worker takes its own name back once it has been idle for kNameBackAfter, so a worker that
// runs one queue's jobs in quick succession is named once, not twice a job.
//
// Threads: `post` may be called from any thread. Ownership: created on first use and never
// destroyed, so work still running at process exit never meets a destroyed pool.
class WorkerPool {
 public:
  static constexpr std::size_t kBaseWorkers = 4;
  static constexpr std::size_t kMaxWorkers = 64;
  static constexpr std::chrono::milliseconds kStallTime{50};
  static constexpr std::chrono::milliseconds kIdleExit{500};
  static constexpr std::chrono::milliseconds kNameBackAfter{20};

  static WorkerPool& shared();

  void post(WorkItem job);

  // The number of worker threads right now; for diagnostics and tests.
  std::size_t workerCount() const;

  // On a worker: names the calling thread after the queue with `label`, whose items it is about
  // to run, until it next goes idle. Does nothing on any other thread.
  static void showQueue(const std::string& label);

 private:
  WorkerPool();

  void startWorker();  // requires mutex_
  void runWorker(std::size_t number);
  void goIdle();  // requires mutex_
  void runWatchdog();
  bool looksStalled() const;     // requires mutex_
  void wakeWatchdogIfStalled();  // requires mutex_

  mutable std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable watchdogWake_;
  std::deque<WorkItem> jobs_;
  std::size_t workers_ = 0;
  std::size_t idleWorkers_ = 0;
  // Wake-ups sent to idle workers and not yet taken: a post wakes a worker only when an idle one
  // is left unwoken, so a burst of posts costs one wake-up per worker rather than one per job.
  std::size_t wakeups_ = 0;
  std::uint64_t finishedJobs_ = 0;
  // Which worker numbers are taken by running workers.
  std::vector<bool> numbersInUse_;
  bool watchdogParked_ = false;
};

}  // namespace ostrel::dispatch