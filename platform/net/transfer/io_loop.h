#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <ostrel/net/transfer/loop_thread_checker.h>

namespace ostrel::net::detail {

class Transfer;

using Clock = std::chrono::steady_clock;

// A call the loop made on behalf of a transfer (or of all its transfers) that failed: which call,
// and why, as an error domain ("curl" for libcurl's multi codes, NSPOSIXErrorDomain for errno),
// code and text.
struct LoopFailure {
  std::string call;
  std::string domain;
  long code = 0;
  std::string reason;
};

// One I/O thread driving many transfers: a curl multi handle run with curl_multi_socket_action
// over epoll, a timerfd for curl's timer and the transfers' own deadlines, and an eventfd that
// wakes the loop for commands posted from other threads.
//
// The loop opens and closes curl's sockets itself (curl's open and close socket callbacks), so
// that it knows which descriptor numbers are still curl's, and takes a socket out of the epoll
// set before closing it. curl closes some sockets without the callback and reports their
// removal late, when another thread may have opened the number, or the loop itself for a new
// connection; so a removal touches no descriptor. A socket curl no longer watches stays in the
// set until it reports an event (taken out then, before curl runs) or is closed, and a report
// naming a number the loop no longer holds, or an earlier entry of curl's for it (told apart by
// the generation the loop gives curl with each), is ignored.
//
// Every call the loop makes is checked. A failure that concerns one transfer (its handle cannot
// join the multi handle, its socket cannot be watched) ends that transfer with a LoopFailure; one
// that leaves the whole loop unreliable (curl_multi_socket_action, timerfd_settime) is written to
// standard error and ends every transfer of the loop, which would otherwise wait for ever. A
// loop that cannot be set up at all (no descriptors) ends the process with a message.
//
// Threads: `post` may be called from any thread; everything else runs on the loop's own thread
// (commands, curl callbacks, the Transfer methods it calls), which is named "ostrel-io-N".
// Ownership: the loop holds each transfer it runs (shared_ptr) until the transfer has finished.
// Loops are process-wide, created together on first use of `count` or `at` and never destroyed.
class IoLoop {
 public:
  // Connections one loop opens to one host and port at most; further transfers for it on that
  // loop wait for one to be free (as a browser does), so thousands of tasks to one server do not
  // flood its accept queue. LoopPlacement spreads a host's transfers so that this is the limit
  // of each loop, not of the process.
  static constexpr std::size_t kMaxConnectionsPerHost = 16;
  // Connections one loop keeps open, idle ones included; beyond it the one idle longest closes.
  // libcurl's default of four per running transfer would close a loop's idle connections while
  // only few of its transfers run, and the next burst would open them again.
  static constexpr std::size_t kMaxKeptConnections = 256;

  // The number of loops (half the cores, 2 to 4) and loop `index` of them.
  static std::size_t count();
  static IoLoop& at(std::size_t index);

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
  // Loop thread. Asks for Transfer::flush at the end of the first pass at or after `when`.
  void flushAt(Transfer& transfer, Clock::time_point when);

  // Bound to the loop's thread: the loop's own loop-only methods and its transfers' check it.
  const LoopThreadChecker& thread() const { return thread_; }

 private:
  static const std::vector<IoLoop*>& loops();
  explicit IoLoop(std::size_t index);
  void run();
  void runPass();
  void runCommands();
  void runSocketAction(curl_socket_t socket, int flags);
  void runCurlTimer();
  void runDeadlines();
  void takeDueFlushes();
  void readCompletions();
  void flushDirty();
  void armTimer();
  // The open and close socket callbacks that keep `sockets_`, on `easy`.
  CURLcode setSocketCallbacks(CURL* easy);
  curl_socket_t openSocket(const curl_sockaddr& address);
  int closeSocket(curl_socket_t socket);
  void watchSocket(CURL* easy, curl_socket_t socket, int what, void* token);
  void forgetSocket(curl_socket_t socket, void* token);
  void dropIfUnwanted(int fd);
  int stopWatching(curl_socket_t socket);

  // Ends the transfer with id `id` (or running `easy`) with `failure` once the current curl call
  // is over.
  void failTransfer(uint64_t id, LoopFailure failure);
  void failTransfer(CURL* easy, LoopFailure failure);
  // Reports `failure` and ends every transfer of the loop with it.
  void failAll(const LoopFailure& failure);
  void endFailed();
  // The running transfer with id `id`, or null: held by the caller, so that it stays alive while
  // its call takes it out of the map.
  std::shared_ptr<Transfer> running(uint64_t id) const;

  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* loop, void* socketData);
  static curl_socket_t onOpenSocket(void* loop, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* loop, curl_socket_t socket);
  static int onTimer(CURLM* multi, long timeoutMs, void* loop);

  LoopThreadChecker thread_;
  CURLM* multi_;
  int epoll_;
  int timer_;
  int wake_;

  std::mutex commandsMutex_;
  std::vector<std::function<void()>> commands_;

  std::unordered_map<uint64_t, std::shared_ptr<Transfer>> transfers_;
  std::vector<std::shared_ptr<Transfer>> released_;
  std::vector<std::pair<uint64_t, LoopFailure>> failed_;
  // A descriptor the loop knows: one curl opened through the loop and has not closed through it,
  // or one curl asked to have watched without opening it through the loop (its resolver's).
  // The generation, given anew whenever curl starts an entry for the number and unique within
  // the loop, is handed to curl as the socket's data (curl_multi_assign) and comes back with
  // each report on it. `wanted`: curl watches it now; `inSet`: it is in the epoll set, where a
  // socket curl gave up stays until it reports an event or is closed.
  struct KnownSocket {
    uint64_t generation = 0;
    bool opened = false;
    bool wanted = false;
    bool inSet = false;
  };
  std::unordered_map<curl_socket_t, KnownSocket> sockets_;
  uint64_t lastGeneration_ = 0;
  std::vector<uint64_t> dirty_;
  std::optional<Clock::time_point> curlDue_;
  using Deadline = std::pair<Clock::time_point, uint64_t>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> flushes_;
  // The expiry the timerfd was last set to, until it fires: setting the same again is skipped.
  std::optional<Clock::time_point> armed_;
};

}  // namespace ostrel::net::detail