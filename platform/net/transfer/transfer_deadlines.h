#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <ostrel/net/transfer/io_loop.h>
#include <ostrel/net/url_request.h>
#include <ostrel/net/url_session_configuration.h>

namespace ostrel::net::detail {

// A task's two deadlines with sub-second precision: the idle one (the shorter of the
// configuration's request timeout and the request's own, restarted by any activity) and the
// resource one (the whole transfer); which of them the loop should wake for next, and the
// reason a timeout gives for the phase it ended.
//
// Threads: the transfer's loop thread. A plain value.
class TransferDeadlines {
 public:
  // The transfer starts now.
  void start(const URLSessionConfiguration& configuration, const URLRequest& request);
  std::optional<Clock::time_point>& resourceDeadline() { return resourceDeadline_; }
  // Data or a step of the exchange came: the idle time starts again.
  void touch() { lastActivity_ = Clock::now(); }
  // The idle limit, when the task has one.
  const std::optional<Clock::duration>& idleLimit() const { return idleLimit_; }

  // The earliest deadline; the idle one only when it `idleCounts` (not while the transfer is
  // held back on purpose).
  std::optional<Clock::time_point> next(bool idleCounts) const;
  // The deadline to ask the loop for, when it is earlier than the one asked for already.
  std::optional<Clock::time_point> toSchedule(bool idleCounts);
  // The loop woke for `scheduled` at `now`: whether it is still the one asked for (false: an
  // earlier one superseded it), and then it is no longer asked for.
  bool take(Clock::time_point scheduled);

  // curl's wording of a timeout: the connection phase (nothing connected, no request sent), or
  // the operation with what was received out of what was expected (-1: unknown).
  std::string timeoutReason(bool connecting, int64_t received, int64_t expected) const;

 private:
  Clock::time_point started_;
  Clock::time_point lastActivity_;
  std::optional<Clock::duration> idleLimit_;
  std::optional<Clock::time_point> resourceDeadline_;
  std::optional<Clock::time_point> scheduled_;
};

}  // namespace ostrel::net::detail