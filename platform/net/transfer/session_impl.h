#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <ostrel/net/resumption/partial_download_store.h>
#include <ostrel/net/transfer/io_loop.h>
#include <ostrel/net/transfer/loop_placement.h>
#include <ostrel/net/url_session.h>

namespace ostrel::net::detail {

class DownloadResumption;
class IoLoop;
class Transfer;

enum class TaskKind { data, download };

// The session behind URLSession::make: its configuration, delegate, delegate queue and the
// bookkeeping that decides when it may call didBecomeInvalidWithError.
//
// Threads: members may be called from any thread. The delegate is only touched on the delegate
// queue, which is also where it is released after the last callback. Ownership: tasks and queued
// callbacks hold the session; the session holds its tasks only weakly (to cancel them).
class SessionImpl final : public URLSession {
 public:
  using Callback = std::function<void(URLSessionDelegate&, const std::shared_ptr<URLSession>&)>;

  SessionImpl(const URLSessionConfiguration& configuration,
              std::shared_ptr<URLSessionDelegate> delegate,
              std::shared_ptr<dispatch::SerialQueue> delegateQueue);

  std::shared_ptr<URLSessionDataTask> dataTask(const URLRequest& request) override;
  std::shared_ptr<URLSessionDownloadTask> downloadTask(const URLRequest& request) override;
  std::shared_ptr<URLSessionDownloadTask> downloadTask(const ResumeData& resumeData) override;
  void finishTasksAndInvalidate() override;
  void invalidateAndCancel() override;
  const URLSessionConfiguration& configuration() const override { return configuration_; }
  const std::shared_ptr<dispatch::SerialQueue>& delegateQueue() const override { return queue_; }

  // Queues `callback` on the delegate queue, after everything queued before it.
  void deliver(Callback callback);
  // As `deliver`, but the callback may run on the calling thread before this returns, when the
  // delegate queue lets its posters run idle items (dispatch::SerialQueue::asyncOrRunHere). For
  // a loop's last job for a task, whose body is held already: see Transfer::finishBeforeAnswer.
  void deliverOrRunHere(Callback callback);
  // Queues the task's one didCompleteWithError, as one job after the task's callbacks in
  // `before`, and, when it was the last task of an invalidated session,
  // didBecomeInvalidWithError after it.
  void completeTask(const std::shared_ptr<URLSessionTask>& task, std::optional<Error> error,
                    std::vector<Callback> before = {});
  // A task that was never resumed went away without completing: it no longer holds back the
  // session's invalidation.
  void forgetTask(uint64_t taskIdentifier);

 private:
  template <class Task>
  std::shared_ptr<Task> makeTask(const URLRequest& request, TaskKind kind,
                                 const std::optional<PartialDownloadStore::Kept>& kept = {});
  // The delegate queue's item that runs `callback`, unless the delegate has been let go.
  dispatch::WorkItem forDelegate(Callback callback);
  void deliverInvalidation();
  std::optional<PartialDownloadStore::Kept> keptDownload(const URLRequest& request) const;

  URLSessionConfiguration configuration_;
  std::shared_ptr<URLSessionDelegate> delegate_;
  std::shared_ptr<dispatch::SerialQueue> queue_;

  std::mutex mutex_;
  bool invalidating_ = false;
  bool invalidationDelivered_ = false;
  uint64_t lastTaskIdentifier_ = 0;
  std::map<uint64_t, std::weak_ptr<URLSessionTask>> liveTasks_;
};

// The state every task shares, whatever its kind: its request, state, response and the transfer
// that runs it; for a download, where it stands between attempts.
//
// A resumed task takes a seat on the I/O loop with room for its host (LoopPlacement), keeps it
// across a download's attempts and gives it back when it finishes.
//
// Threads: any thread; a mutex guards the state. The transfer calls setResponse, finish and
// endDownloadAttempt from its loop thread.
class TaskCore {
 public:
  // A download goes on from `kept` when given, and keeps its record where that says.
  TaskCore(std::shared_ptr<SessionImpl> session, URLRequest request, uint64_t identifier,
           TaskKind kind, const std::optional<PartialDownloadStore::Kept>& kept = {});
  ~TaskCore();

  void resume(const std::shared_ptr<URLSessionTask>& self);
  void cancel(const std::shared_ptr<URLSessionTask>& self);
  // A download's cancel that hands what it has written to `handler` as resume data.
  void cancelByProducingResumeData(const std::shared_ptr<URLSessionTask>& self,
                                   ResumeDataHandler handler);
  // Completes a task that never ran (a task made after invalidation).
  void completeUnstarted();

  uint64_t identifier() const { return identifier_; }
  TaskState state() const;
  const URLRequest& request() const { return request_; }
  std::shared_ptr<const URLResponse> response() const;

  void setResponse(std::shared_ptr<const URLResponse> response);
  // Marks the task completed and queues its completion after `before`; called once.
  void finish(const std::shared_ptr<URLSessionTask>& self, std::optional<Error> error,
              std::vector<SessionImpl::Callback> before = {});
  // Null for a data task.
  const std::shared_ptr<DownloadResumption>& resumption() const { return resumption_; }
  // A download's attempt failed with `error`, `written` bytes in the partial file at `path` (""
  // when the attempt opened none), which the task now holds: it goes on in a new attempt, goes to
  // a caller that asked for resume data, or is deleted as the task finishes.
  void endDownloadAttempt(const std::shared_ptr<URLSessionTask>& self, Error error, int64_t written,
                          std::string path);

 private:
  const std::shared_ptr<SessionImpl> session_;
  const URLRequest request_;
  const uint64_t identifier_;
  const TaskKind kind_;
  const std::shared_ptr<DownloadResumption> resumption_;

  void startTransfer(const std::shared_ptr<URLSessionTask>& self,
                     std::optional<Clock::time_point> notBefore);
  void handOverPartialFile(ResumeDataHandler handler);
  void answerWithResumeData(ResumeDataHandler handler, std::optional<ResumeData> data);
  void answerWithoutResumeData(ResumeDataHandler handler);

  mutable std::mutex mutex_;
  TaskState state_ = TaskState::suspended;
  bool resumed_ = false;
  std::shared_ptr<const URLResponse> response_;
  std::weak_ptr<Transfer> transfer_;
  ResumeDataHandler resumeDataHandler_;
  std::optional<LoopPlacement::Seat> seat_;
};

}  // namespace ostrel::net::detail