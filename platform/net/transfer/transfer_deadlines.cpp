/*
 * Keeps a transfer's idle and resource limits on one clock and works out which deadline the loop
 * should wake for. The idle deadline is derived from the last activity at each query, so activity
 * moves it without rescheduling anything. A wake handed out stays on record until it is taken
 * back, and until then only an earlier one is handed out.
 */
#include <ostrel/net/transfer/transfer_deadlines.h>

#include <algorithm>

namespace ostrel::net::detail {
namespace {

// A timeout in the clock's units; none for zero, negative or NaN. Longer ones are held to a year,
// which no transfer reaches, so that the clock's arithmetic cannot overflow.
std::optional<Clock::duration> interval(double seconds) {
  // Negated so that NaN, for which every comparison is false, also gives no limit.
  if (!(seconds > 0))
    return std::nullopt;
  constexpr double kYear = 365 * 24 * 3600.0;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kYear)));
}

}  // namespace

void TransferDeadlines::start(const URLSessionConfiguration& configuration,
                              const URLRequest& request) {
  started_ = lastActivity_ = Clock::now();
  idleLimit_ = interval(configuration.timeoutIntervalForRequest());
  // The request can only shorten the limit: 60 s configured and 10 s requested give 10 s, 90 s
  // requested leaves 60 s, and 0 counts as no limit of its own.
  if (auto own = interval(request.timeoutInterval()); own && (!idleLimit_ || *own < *idleLimit_))
    idleLimit_ = own;
  if (auto resource = interval(configuration.timeoutIntervalForResource()))
    resourceDeadline_ = started_ + *resource;
}

std::optional<Clock::time_point> TransferDeadlines::next(bool idleCounts) const {
  std::optional<Clock::time_point> next = resourceDeadline_;
  if (idleLimit_ && idleCounts) {
    const auto idle = lastActivity_ + *idleLimit_;
    if (!next || idle < *next)
      next = idle;
  }
  return next;
}

std::optional<Clock::time_point> TransferDeadlines::toSchedule(bool idleCounts) {
  const auto due = next(idleCounts);
  // With a wake at 10 s on record and activity moving the deadline to 15 s, nothing is returned;
  // once the wake at 10 s is taken, the next call returns 15 s.
  if (!due || (scheduled_ && *scheduled_ <= *due))
    return std::nullopt;
  scheduled_ = due;
  return due;
}

bool TransferDeadlines::take(Clock::time_point scheduled) {
  // An empty record equals no time point, so a wake that was already taken is refused too.
  if (scheduled_ != scheduled)
    return false;
  scheduled_.reset();
  return true;
}

std::string TransferDeadlines::timeoutReason(bool connecting, int64_t received,
                                             int64_t expected) const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  if (connecting)
    return "Connection timed out after " + std::to_string(elapsed) + " milliseconds";
  std::string reason = "Operation timed out after " + std::to_string(elapsed) +
                       " milliseconds with " + std::to_string(received);
  // Zero is a known size and is printed as "out of 0"; a negative one leaves the part out.
  if (expected >= 0)
    reason += " out of " + std::to_string(expected);
  return reason + " bytes received";
}

}  // namespace ostrel::net::detail
