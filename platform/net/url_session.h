#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <ostrel/dispatch/serial_queue.h>
#include <ostrel/net/resumption/resume_data.h>
#include <ostrel/net/url_request.h>
#include <ostrel/net/url_response.h>
#include <ostrel/net/url_session_configuration.h>
#include <ostrel/net/url_session_delegate.h>

namespace ostrel::net {

enum class TaskState : int {
  running = 0,
  suspended = 1,
  canceling = 2,
  completed = 3,
};

// One transfer of a session. Created suspended; `resume` starts it.
//
// Threads: every member may be called from any thread and returns at once; the work is a message
// to an I/O thread. Ownership: the session keeps a running task alive until its completion has
// been delivered; callers may drop their reference at any time.
class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  virtual ~URLSessionTask() = default;

  // Starts a suspended task; a second call, or a call on a cancelled task, changes nothing.
  virtual void resume() = 0;
  // Ends the task: one that has not completed then completes with -999 "cancelled" (also when it
  // was never resumed); cancelling a completed task changes nothing.
  virtual void cancel() = 0;

  // Unique within the session, from 1.
  virtual uint64_t taskIdentifier() const = 0;
  virtual TaskState state() const = 0;
  virtual const URLRequest& originalRequest() const = 0;
  // The response head once received, else null.
  virtual std::shared_ptr<const URLResponse> response() const = 0;
};

// A task whose body is handed to the delegate chunk by chunk.
class URLSessionDataTask : public URLSessionTask {};

using ResumeDataHandler = std::function<void(std::optional<ResumeData>)>;

// A task whose body goes to a temporary file handed to the delegate when finished.
//
// When its connection breaks or stalls mid-body, a download whose response named a strong entity
// tag and took byte ranges goes on by itself with a request for the rest (Range and If-Range),
// up to three times within the resource timeout, after a short pause, unless the configuration
// says otherwise; the delegate sees didResumeAtOffset, and progress goes on from where it was.
class URLSessionDownloadTask : public URLSessionTask {
 public:
  // Cancels the task as `cancel` does, keeping what it has written: `completionHandler` gets
  // resume data that a session can go on from (URLSession::downloadTask(ResumeData)), or nothing
  // when the download cannot go on later (the response named no validator, or the task has
  // ended). It runs on the delegate queue, before didCompleteWithError. The partial file then
  // belongs to the holder of the resume data.
  virtual void cancelByProducingResumeData(ResumeDataHandler completionHandler) = 0;
};

// A set of tasks that share a configuration and a delegate. Callbacks go to the session's own
// serial delegate queue.
//
// Threads: any member from any thread. Ownership: made by `make` and held by shared_ptr; the
// session keeps itself alive until it has been invalidated and all its tasks have completed, and
// holds its delegate until its last callback (didBecomeInvalidWithError) has returned.
class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  // A session with its own copy of `configuration`. With no `delegateQueue`, the session makes
  // its own serial queue.
  static std::shared_ptr<URLSession> make(
      const URLSessionConfiguration& configuration, std::shared_ptr<URLSessionDelegate> delegate,
      std::shared_ptr<dispatch::SerialQueue> delegateQueue = nullptr);
  virtual ~URLSession() = default;

  // New suspended tasks. After invalidation they are returned already completed with -999 and
  // report nothing to the delegate.
  virtual std::shared_ptr<URLSessionDataTask> dataTask(const URLRequest& request) = 0;
  virtual std::shared_ptr<URLSessionDownloadTask> downloadTask(const URLRequest& request) = 0;
  // A download that goes on from `resumeData`: a GET of its URL asking for the rest of the body
  // from its offset, on condition that the resource still has its validator. The delegate gets
  // didResumeAtOffset with the offset and the expected total; when the server sends the whole
  // body instead (it changed, or takes no ranges), the file starts over and the offset is 0.
  virtual std::shared_ptr<URLSessionDownloadTask> downloadTask(const ResumeData& resumeData) = 0;

  // Takes no new task, lets running tasks finish and deliver what they owe, then calls
  // didBecomeInvalidWithError and releases the delegate. A second call changes nothing.
  virtual void finishTasksAndInvalidate() = 0;
  // Like finishTasksAndInvalidate, but cancels running tasks first.
  virtual void invalidateAndCancel() = 0;

  virtual const URLSessionConfiguration& configuration() const = 0;
  virtual const std::shared_ptr<dispatch::SerialQueue>& delegateQueue() const = 0;
};

}  // namespace ostrel::net