#include <ostrel/net/transfer/late_disposition.h>

#include <utility>

namespace ostrel::net::detail {

void LateDisposition::answer(ResponseDisposition disposition) {
  if (answered_.exchange(true))
    return;
  // Only the first answer gets here: what it takes is its alone.
  auto task = std::move(task_);
  // A cancel asked for while the answer was awaited outweighs an answer that allows.
  if (disposition == ResponseDisposition::allow && core_.state() != TaskState::canceling) {
    core_.finish(task, std::move(end_), std::move(body_));
  } else {
    body_.clear();
    core_.finish(task, std::move(cancelled_));
  }
}

}  // namespace ostrel::net::detail
