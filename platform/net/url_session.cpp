#include <ostrel/net/url_session.h>

#include <ostrel/net/resumption/download_resumption.h>
#include <ostrel/net/resumption/retry_timer.h>
#include <ostrel/net/transfer/curl_transfer.h>
#include <ostrel/net/transfer/io_loop.h>
#include <ostrel/net/transfer/session_impl.h>

namespace ostrel::net {
namespace detail {
namespace {

// A public task of either kind; the shared state and behaviour live in TaskCore.
template <class Base>
class SessionTask : public Base {
 public:
  SessionTask(std::shared_ptr<SessionImpl> session, const URLRequest& request, uint64_t identifier,
              TaskKind kind, const std::optional<PartialDownloadStore::Kept>& kept)
      : core_(std::move(session), request, identifier, kind, kept) {}

  void resume() override { core_.resume(this->shared_from_this()); }
  void cancel() override { core_.cancel(this->shared_from_this()); }
  uint64_t taskIdentifier() const override { return core_.identifier(); }
  TaskState state() const override { return core_.state(); }
  const URLRequest& originalRequest() const override { return core_.request(); }
  std::shared_ptr<const URLResponse> response() const override { return core_.response(); }

  TaskCore& core() { return core_; }

 private:
  TaskCore core_;
};

class DataTask final : public SessionTask<URLSessionDataTask> {
 public:
  using SessionTask::SessionTask;
};

class DownloadTask final : public SessionTask<URLSessionDownloadTask> {
 public:
  using SessionTask::SessionTask;
  void cancelByProducingResumeData(ResumeDataHandler completionHandler) override {
    core().cancelByProducingResumeData(shared_from_this(), std::move(completionHandler));
  }
};

template <class Task>
using TaskFor =
    std::conditional_t<std::is_same_v<Task, URLSessionDataTask>, DataTask, DownloadTask>;

// The request a download from resume data sends before its range fields: a GET of the URL.
URLRequest requestFor(const ResumeData& resumeData) {
  const auto url = URL::parse(resumeData.url);
  return URLRequest(url ? *url : URL::fileURLWithPath(""));
}

// What a download keeps between its attempts; none for a data task.
std::shared_ptr<DownloadResumption> resumptionFor(
    TaskKind kind, const URLSessionConfiguration& configuration, const URLRequest& request,
    const std::optional<PartialDownloadStore::Kept>& kept) {
  if (kind != TaskKind::download)
    return nullptr;
  const bool resumesItself =
      configuration.resumesInterruptedDownloads() && DownloadResumption::resumesByItself(request);
  if (!kept)
    return std::make_shared<DownloadResumption>(resumesItself);
  auto resumption = std::make_shared<DownloadResumption>(kept->data, resumesItself);
  if (!kept->recordPath.empty())
    resumption->keepRecordIn(kept->data.url, kept->recordPath);
  return resumption;
}

bool isSupportedScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "file";
}

Error cancelledError(const URLRequest& request) {
  return Error::url(URLError::cancelled, request.url().absoluteString(), "", 0, "");
}

}  // namespace

SessionImpl::SessionImpl(const URLSessionConfiguration& configuration,
                         std::shared_ptr<URLSessionDelegate> delegate,
                         std::shared_ptr<dispatch::SerialQueue> delegateQueue)
    : configuration_(configuration),
      // Without a delegate every callback does what the defaults do.
      delegate_(delegate ? std::move(delegate) : std::make_shared<URLSessionDelegate>()),
      queue_(std::move(delegateQueue)) {}

std::shared_ptr<URLSessionDataTask> SessionImpl::dataTask(const URLRequest& request) {
  return makeTask<URLSessionDataTask>(request, TaskKind::data);
}

std::shared_ptr<URLSessionDownloadTask> SessionImpl::downloadTask(const URLRequest& request) {
  return makeTask<URLSessionDownloadTask>(request, TaskKind::download, keptDownload(request));
}

// What the store kept of an earlier download of the request's URL; only a GET that asks for no
// range of its own can go on from it.
std::optional<PartialDownloadStore::Kept> SessionImpl::keptDownload(
    const URLRequest& request) const {
  const auto& store = configuration_.partialDownloads();
  if (!store || request.httpMethod() != "GET" || request.valueForHTTPHeaderField("Range"))
    return std::nullopt;
  return store->takeWithRecord(request.url().absoluteString());
}

std::shared_ptr<URLSessionDownloadTask> SessionImpl::downloadTask(const ResumeData& resumeData) {
  return makeTask<URLSessionDownloadTask>(requestFor(resumeData), TaskKind::download,
                                          PartialDownloadStore::Kept{resumeData, ""});
}

template <class Task>
std::shared_ptr<Task> SessionImpl::makeTask(const URLRequest& request, TaskKind kind,
                                            const std::optional<PartialDownloadStore::Kept>& kept) {
  auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
  std::lock_guard lock(mutex_);
  auto task = std::make_shared<TaskFor<Task>>(self, request, ++lastTaskIdentifier_, kind, kept);
  if (invalidating_) {
    task->core().completeUnstarted();
  } else {
    liveTasks_.emplace(task->taskIdentifier(), task);
  }
  return task;
}

void SessionImpl::finishTasksAndInvalidate() {
  std::lock_guard lock(mutex_);
  if (invalidating_)
    return;
  invalidating_ = true;
  if (liveTasks_.empty())
    deliverInvalidation();
}

void SessionImpl::invalidateAndCancel() {
  std::vector<std::shared_ptr<URLSessionTask>> running;
  {
    std::lock_guard lock(mutex_);
    if (invalidating_)
      return;
    invalidating_ = true;
    for (const auto& [identifier, weak] : liveTasks_) {
      if (auto task = weak.lock())
        running.push_back(std::move(task));
    }
    if (liveTasks_.empty())
      deliverInvalidation();
  }
  for (const auto& task : running)
    task->cancel();
}

void SessionImpl::deliver(Callback callback) {
  queue_->async(forDelegate(std::move(callback)));
}

void SessionImpl::deliverOrRunHere(Callback callback) {
  queue_->asyncOrRunHere(forDelegate(std::move(callback)));
}

dispatch::WorkItem SessionImpl::forDelegate(Callback callback) {
  auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
  return [self, callback = std::move(callback)] {
    if (self->delegate_)
      callback(*self->delegate_, self);
  };
}

void SessionImpl::completeTask(const std::shared_ptr<URLSessionTask>& task,
                               std::optional<Error> error, std::vector<Callback> before) {
  std::lock_guard lock(mutex_);
  deliver([task, error = std::move(error), before = std::move(before)](
              URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
    for (const auto& callback : before)
      callback(delegate, session);
    delegate.didCompleteWithError(session, task, error);
  });
  liveTasks_.erase(task->taskIdentifier());
  if (invalidating_ && liveTasks_.empty() && !invalidationDelivered_)
    deliverInvalidation();
}

void SessionImpl::forgetTask(uint64_t taskIdentifier) {
  std::lock_guard lock(mutex_);
  liveTasks_.erase(taskIdentifier);
  if (invalidating_ && liveTasks_.empty() && !invalidationDelivered_)
    deliverInvalidation();
}

// Called with mutex_ held: nothing is queued for the delegate after this.
void SessionImpl::deliverInvalidation() {
  invalidationDelivered_ = true;
  auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
  queue_->async([self] {
    self->delegate_->didBecomeInvalidWithError(self, std::nullopt);
    self->delegate_.reset();
  });
}

TaskCore::TaskCore(std::shared_ptr<SessionImpl> session, URLRequest request, uint64_t identifier,
                   TaskKind kind, const std::optional<PartialDownloadStore::Kept>& kept)
    : session_(std::move(session)),
      request_(std::move(request)),
      identifier_(identifier),
      kind_(kind),
      resumption_(resumptionFor(kind, session_->configuration(), request_, kept)) {}

TaskCore::~TaskCore() {
  // A task dropped before it ever ran must not hold back its session's invalidation, nor leave
  // behind the partial file it was given.
  if (!resumed_ && state_ != TaskState::completed)
    session_->forgetTask(identifier_);
  if (!resumed_ && resumption_)
    resumption_->discardPartialFile();
}

void TaskCore::resume(const std::shared_ptr<URLSessionTask>& self) {
  {
    std::lock_guard lock(mutex_);
    if (resumed_ || state_ != TaskState::suspended)
      return;
    resumed_ = true;
    state_ = TaskState::running;
    if (isSupportedScheme(request_.url().scheme())) {
      startTransfer(self, std::nullopt);
      return;
    }
  }
  finish(self, Error::url(URLError::unsupportedURL, request_.url().absoluteString(), "", 0, ""));
}

// Called with mutex_ held.
void TaskCore::startTransfer(const std::shared_ptr<URLSessionTask>& self,
                             std::optional<Clock::time_point> notBefore) {
  if (!seat_)
    seat_.emplace(LoopPlacement::shared().take(LoopPlacement::hostKey(request_.url())));
  IoLoop& loop = IoLoop::at(seat_->loop());
  auto transfer = std::make_shared<Transfer>(loop, session_, self, *this, kind_);
  transfer_ = transfer;
  auto start = [&loop, transfer] { loop.post([transfer] { transfer->start(); }); };
  if (notBefore) {
    RetryTimer::shared().runAt(*notBefore, std::move(start));
  } else {
    // Under the task's lock, so that no cancel reaches the transfer before its start is posted.
    transfer->askTrustAhead();
    start();
  }
}

void TaskCore::cancel(const std::shared_ptr<URLSessionTask>& self) {
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard lock(mutex_);
    if (state_ == TaskState::completed || state_ == TaskState::canceling)
      return;
    if (resumed_) {
      state_ = TaskState::canceling;
      transfer = transfer_.lock();
    } else {
      resumed_ = true;  // a later resume changes nothing
      state_ = TaskState::completed;
      if (resumption_)
        resumption_->discardPartialFile();
    }
  }
  if (transfer) {
    transfer->cancel();
  } else {
    session_->completeTask(self, cancelledError(request_));
  }
}

void TaskCore::cancelByProducingResumeData(const std::shared_ptr<URLSessionTask>& self,
                                           ResumeDataHandler handler) {
  bool running = false;
  std::optional<ResumeData> unstarted;
  {
    std::lock_guard lock(mutex_);
    running = resumed_ && state_ == TaskState::running;
    if (running) {
      resumeDataHandler_ = std::move(handler);
    } else if (!resumed_ && handler) {
      // A task made from resume data that never ran gives it back as it was. With no handler to
      // take it, this is a plain cancel, which deletes the partial file.
      unstarted = resumption_->giveAwayResumeData(request_.url().absoluteString());
    }
  }
  if (unstarted) {
    answerWithResumeData(std::move(handler), std::move(unstarted));
  } else if (!running) {
    answerWithoutResumeData(std::move(handler));
  }
  cancel(self);
}

// On the delegate queue, after the callbacks queued before.
void TaskCore::answerWithResumeData(ResumeDataHandler handler, std::optional<ResumeData> data) {
  session_->deliver(
      [handler = std::move(handler), data = std::move(data)](
          URLSessionDelegate&, const std::shared_ptr<URLSession>&) { handler(data); });
}

void TaskCore::answerWithoutResumeData(ResumeDataHandler handler) {
  if (handler)
    answerWithResumeData(std::move(handler), std::nullopt);
}

void TaskCore::endDownloadAttempt(const std::shared_ptr<URLSessionTask>& self, Error error,
                                  int64_t written, std::string path) {
  ResumeDataHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (path.empty()) {
      // The attempt never opened the file: what the task held before it still stands.
      path = resumption_->partialFile();
      written = resumption_->offset();
    }
    handler = std::move(resumeDataHandler_);
    if (!handler && state_ == TaskState::running) {
      if (auto at = resumption_->retryAt(error, written, path, Clock::now())) {
        resumption_->checkpoint(resumption_->partialFile(), resumption_->offset());
        startTransfer(self, at);
        return;
      }
    }
    resumption_->keepPartialFile(path, written);
    resumption_->checkpoint(path, written);
    // A later request for resume data gets none: this attempt was the last.
    state_ = TaskState::completed;
  }
  handOverPartialFile(std::move(handler));
  finish(self, std::move(error));
}

// Gives the partial file to a caller that asked for resume data, else to the configuration's
// store of partial downloads when it keeps them; deletes it when neither takes it.
void TaskCore::handOverPartialFile(ResumeDataHandler handler) {
  auto data = resumption_->resumeData(request_.url().absoluteString());
  const auto& store = session_->configuration().partialDownloads();
  if (handler) {
    answerWithResumeData(std::move(handler), data);
    if (data)
      return;  // the file is the caller's now
  } else if (data && store && store->keepsPartialDownloads()) {
    store->keep(*data, resumption_->recordPath());
    return;
  }
  resumption_->discardPartialFile();
}

void TaskCore::completeUnstarted() {
  std::lock_guard lock(mutex_);
  resumed_ = true;
  state_ = TaskState::completed;
  if (resumption_)
    resumption_->discardPartialFile();
}

TaskState TaskCore::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<const URLResponse> TaskCore::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

void TaskCore::setResponse(std::shared_ptr<const URLResponse> response) {
  std::lock_guard lock(mutex_);
  response_ = std::move(response);
}

void TaskCore::finish(const std::shared_ptr<URLSessionTask>& self, std::optional<Error> error,
                      std::vector<SessionImpl::Callback> before) {
  ResumeDataHandler late;
  {
    std::lock_guard lock(mutex_);
    state_ = TaskState::completed;
    late = std::move(resumeDataHandler_);
    seat_.reset();
  }
  // Asked for while the download was finishing: there is nothing left to go on from.
  answerWithoutResumeData(std::move(late));
  session_->completeTask(self, std::move(error), std::move(before));
}

}  // namespace detail

std::shared_ptr<URLSession> URLSession::make(const URLSessionConfiguration& configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             std::shared_ptr<dispatch::SerialQueue> delegateQueue) {
  if (!delegateQueue)
    delegateQueue = dispatch::SerialQueue::make("net.URLSession.delegateQueue");
  return std::make_shared<detail::SessionImpl>(configuration, std::move(delegate),
                                               std::move(delegateQueue));
}

}  // namespace ostrel::net