/*
 * Turns each event of a transfer into a closure that calls one delegate method, and keeps the
 * closures in order of arrival until they leave as a batch. `send` and `sendOrRunHere` pass the
 * batch to the session as a single job that replays it in order, while `take` gives the list
 * itself to the caller. Each closure holds its own reference to the task, so a batch handed over
 * still works after `release`.
 */
#include <ostrel/net/transfer/delegate_calls.h>

#include <unistd.h>

#include <atomic>

namespace ostrel::net::detail {
namespace {

// Answers a data task's response once: from the completion handler, or as cancel when every copy
// of the handler is dropped unanswered.
class DispositionReply {
 public:
  explicit DispositionReply(std::function<void(ResponseDisposition)> send)
      : send_(std::move(send)) {}
  ~DispositionReply() { answer(ResponseDisposition::cancel); }
  // The exchange lets the first answer win, whichever thread it comes from; a second call of the
  // handler, or the destructor after an answer, does nothing.
  void answer(ResponseDisposition disposition) {
    if (!answered_.exchange(true))
      send_(disposition);
  }
  bool answered() const { return answered_; }

 private:
  std::function<void(ResponseDisposition)> send_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void DelegateCalls::response(std::shared_ptr<const URLResponse> response,
                             std::function<void(ResponseDisposition)> answer,
                             std::function<void()> held) {
  auto reply = std::make_shared<DispositionReply>(std::move(answer));
  auto dataTask = std::static_pointer_cast<URLSessionDataTask>(task_);
  // The closure holds `reply` too, so a dropped handler turns into a cancel only once this closure
  // is destroyed as well.
  calls_.push_back([dataTask, response = std::move(response), reply, held = std::move(held)](
                       URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
    delegate.didReceiveResponse(
        session, dataTask, response,
        [reply](ResponseDisposition disposition) { reply->answer(disposition); });
    // A handler the delegate kept may be answered from another thread at any moment, so `held` can
    // still run just after an answer.
    if (held && !reply->answered())
      held();
  });
}

void DelegateCalls::data(std::vector<uint8_t> chunk, std::function<void()> taken) {
  bodyBytes_ += chunk.size();
  auto dataTask = std::static_pointer_cast<URLSessionDataTask>(task_);
  // Mutable because the chunk is moved out to the delegate uncopied; the closure is therefore good
  // for one run.
  calls_.push_back(
      [dataTask, taken = std::move(taken), chunk = std::move(chunk)](
          URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) mutable {
        delegate.didReceiveData(session, dataTask, std::move(chunk));
        taken();
      });
}

void DelegateCalls::wrote(int64_t bytes, int64_t total, int64_t expected) {
  auto downloadTask = std::static_pointer_cast<URLSessionDownloadTask>(task_);
  calls_.push_back([downloadTask, bytes, total, expected](
                       URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
    delegate.didWriteData(session, downloadTask, bytes, total, expected);
  });
}

void DelegateCalls::resumed(int64_t offset, int64_t expected) {
  auto downloadTask = std::static_pointer_cast<URLSessionDownloadTask>(task_);
  calls_.push_back([downloadTask, offset, expected](URLSessionDelegate& delegate,
                                                    const std::shared_ptr<URLSession>& session) {
    delegate.didResumeAtOffset(session, downloadTask, offset, expected);
  });
}

void DelegateCalls::finishedDownloading(const std::string& path) {
  auto downloadTask = std::static_pointer_cast<URLSessionDownloadTask>(task_);
  calls_.push_back([downloadTask, path, location = URL::fileURLWithPath(path)](
                       URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
    delegate.didFinishDownloadingToURL(session, downloadTask, location);
    unlink(path.c_str());  // gone once the delegate has had its chance to move it
  });
}

void DelegateCalls::send() {
  if (!calls_.empty())
    session_->deliver(takeAsOne());
}

void DelegateCalls::sendOrRunHere() {
  if (!calls_.empty())
    session_->deliverOrRunHere(takeAsOne());
}

SessionImpl::Callback DelegateCalls::takeAsOne() {
  return
      [calls = take()](URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
        for (const auto& call : calls)
          call(delegate, session);
      };
}

std::vector<SessionImpl::Callback> DelegateCalls::take() {
  std::vector<SessionImpl::Callback> calls;
  // The list is emptied before the job is handed over, so a callback that `sendOrRunHere` runs on
  // this thread finds a fresh batch, not the one being replayed.
  calls.swap(calls_);
  bodyBytes_ = 0;
  return calls;
}

void DelegateCalls::release() {
  // Dropping a response call that was never sent destroys its reply, which answers cancel from
  // here.
  calls_.clear();
  bodyBytes_ = 0;
  task_.reset();
  session_.reset();
}

}  // namespace ostrel::net::detail
