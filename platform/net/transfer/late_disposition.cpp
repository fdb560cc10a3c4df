#include <ostrel/net/transfer/late_disposition.h>

#include <utility>

namespace ostrel::net::detail {

void LateDisposition::answer(ResponseDisposition disposition) {
  if (!claim())
    return;
  auto task = std::move(task_);
  // A cancel asked for while the answer was awaited outweighs an answer that allows.
  if (disposition == ResponseDisposition::allow && core_.state() != TaskState::canceling) {
    core_.finish(task, std::move(end_), std::move(body_));
  } else {
    body_.clear();
    core_.finish(task, std::move(cancelled_));
  }
}

void LateDisposition::expire(Error timedOut) {
  if (!claim())
    return;
  auto task = std::move(task_);
  body_.clear();
  core_.finish(task, std::move(timedOut));
}

}  // namespace ostrel::net::detail
