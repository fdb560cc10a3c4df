#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <ostrel/net/transfer/session_impl.h>

namespace ostrel::net::detail {

// A data task whose transport ended, its whole body at hand, before its response went to the
// delegate. The transfer has finished already; the delegate's answer completes the task on the
// thread that gives it, so that the usual answer, given inside didReceiveResponse, completes the
// task in the same delegate job instead of a trip through the I/O loop and back. Allowing hands
// over the body and the end the transport came to; anything else, or a cancel of the task
// before the answer, ends the task as cancelled, without its body. A delegate that holds the
// answer past the resource deadline ends it as timed out (`expire`), as a running transfer would.
//
// Threads: `answer` and `expire` from any thread; the first of them counts, later ones do
// nothing.
// Ownership: holds the task, and so its core, until it is answered.
class LateDisposition {
 public:
  LateDisposition(std::shared_ptr<URLSessionTask> task, TaskCore& core, std::optional<Error> end,
                  std::vector<SessionImpl::Callback> body, Error cancelled)
      : task_(std::move(task)),
        core_(core),
        end_(std::move(end)),
        body_(std::move(body)),
        cancelled_(std::move(cancelled)) {}

  void answer(ResponseDisposition disposition);
  void expire(Error timedOut);

 private:
  // Whether this is the first answer or expiry; only that one may take what is held.
  bool claim() { return !answered_.exchange(true); }

  std::shared_ptr<URLSessionTask> task_;
  TaskCore& core_;  // a part of task_
  std::optional<Error> end_;
  std::vector<SessionImpl::Callback> body_;
  Error cancelled_;
  std::atomic<bool> answered_{false};
};

}  // namespace ostrel::net::detail
