#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace net::detail {

class Transfer;

using Clock = std::chrono::steady_clock;

// One I/O thread driving many transfers: a curl multi handle run with curl_multi_socket_action
// over epoll, a timerfd for curl's timer and the transfers' own deadlines, and an eventfd that
// wakes the loop for commands posted from other threads.
//
// Threads: `post` may be called from any thread; everything else runs on the loop's own thread
// (commands, curl callbacks, the Transfer methods it calls). Ownership: the loop holds each
// transfer it runs (shared_ptr) until the transfer has finished. Loops are process-wide, created
// on first use and never destroyed.
class IoLoop {
 public:
  // The loop the next task should run on (round-robin over a few loops).
  static IoLoop& next();

  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Runs `command` on the loop's thread, after the commands posted before it.
  void post(std::function<void()> command);

  // Loop thread. Starts `transfer`: hands its easy handle to the multi handle.
  void add(const std::shared_ptr<Transfer>& transfer);
  // Loop thread. Takes a running transfer's easy handle out of the multi handle and drops the
  // loop's reference once the current pass is over.
  void remove(Transfer& transfer);
  // Loop thread. Makes the loop look at `transfer` again at `when` (Transfer::onDeadline).
  void scheduleDeadline(Transfer& transfer, Clock::time_point when);
  // Loop thread. Asks for Transfer::flush at the end of the current pass.
  void markDirty(Transfer& transfer);

 private:
  IoLoop();
  void run();
  void runPass();
  void runCommands();
  void runCurlTimer();
  void runDeadlines();
  void readCompletions();
  void flushDirty();
  void armTimer();

  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* loop, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* loop);

  CURLM* multi_;
  int epoll_;
  int timer_;
  int wake_;

  std::mutex commandsMutex_;
  std::vector<std::function<void()>> commands_;

  std::unordered_map<uint64_t, std::shared_ptr<Transfer>> transfers_;
  std::vector<std::shared_ptr<Transfer>> released_;
  std::unordered_set<curl_socket_t> watched_;
  std::vector<uint64_t> dirty_;
  std::optional<Clock::time_point> curlDue_;
  using Deadline = std::pair<Clock::time_point, uint64_t>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  std::thread thread_;
};

}  // namespace net::detail
