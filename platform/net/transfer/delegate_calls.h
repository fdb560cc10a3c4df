#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/net/transfer/session_impl.h>

namespace ostrel::net::detail {

// The callbacks one transfer owes its task's delegate, gathered while a loop pass runs and
// handed to the session's delegate queue as one job (`send`, or `sendOrRunHere` for a task's
// last job, which the loop thread may run itself), or given to the completion so that its job
// runs them first (`take`).
//
// Threads: the transfer's loop thread. Holds the session and the task for the callbacks.
class DelegateCalls {
 public:
  DelegateCalls(std::shared_ptr<SessionImpl> session, std::shared_ptr<URLSessionTask> task)
      : session_(std::move(session)), task_(std::move(task)) {}

  // didReceiveResponse; `answer` gets the disposition once, cancel when the delegate drops the
  // completion handler unanswered. Any thread may run `answer`. `held`, when given, runs on the
  // delegate queue if the delegate returned from the callback without answering.
  void response(std::shared_ptr<const URLResponse> response,
                std::function<void(ResponseDisposition)> answer, std::function<void()> held = {});
  // didReceiveData; `taken` runs on the delegate queue once the delegate returned.
  void data(std::vector<uint8_t> chunk, std::function<void()> taken);
  void wrote(int64_t bytes, int64_t total, int64_t expected);
  void resumed(int64_t offset, int64_t expected);
  // didFinishDownloadingToURL; the file at `path` is removed once the callback returned.
  void finishedDownloading(const std::string& path);

  bool empty() const { return calls_.empty(); }
  // Body bytes in the didReceiveData calls gathered since the last send or take.
  size_t bodyBytes() const { return bodyBytes_; }
  void send();
  // As `send`, but the job may run on the loop thread before this returns
  // (SessionImpl::deliverOrRunHere).
  void sendOrRunHere();
  std::vector<SessionImpl::Callback> take();
  // The task and session are let go; nothing can be added after.
  void release();

 private:
  SessionImpl::Callback takeAsOne();

  std::shared_ptr<SessionImpl> session_;
  std::shared_ptr<URLSessionTask> task_;
  std::vector<SessionImpl::Callback> calls_;
  size_t bodyBytes_ = 0;
};

}  // namespace ostrel::net::detail