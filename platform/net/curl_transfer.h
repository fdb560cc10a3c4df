#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel/net/content_decoder.h>
#include <ostrel/net/cookie_exchange.h>
#include <ostrel/net/io_loop.h>
#include <ostrel/net/response_head.h>
#include <ostrel/net/session_impl.h>

struct ssl_st;  // OpenSSL's SSL

namespace net::detail {

// One task's transfer on libcurl: the easy handle with its options, the response head as it
// arrives, the body joined into chunks for the delegate (or written to a download's temporary
// file), flow control, the task's idle and resource deadlines, and the trust decision taken
// before each request goes out over TLS.
//
// Threads: `cancel` and `interruptChallenge` may be called from any thread. Everything else runs
// on the thread of the loop that was given at construction. Callbacks queued for the delegate
// hold the transfer (shared_ptr) only to report flow; the easy handle is released on the loop
// when the transfer finishes.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // The most body bytes a data task holds undelivered before the transfer pauses, the level at
  // which it resumes, and the largest chunk handed to the delegate at once.
  static constexpr size_t kMaxUndelivered = size_t{4} << 20;
  static constexpr size_t kResumeBelow = size_t{2} << 20;
  static constexpr size_t kMaxChunk = size_t{256} << 10;

  Transfer(IoLoop& loop, std::shared_ptr<SessionImpl> session, std::shared_ptr<URLSessionTask> task,
           TaskCore& core, TaskKind kind);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Any thread: ends the transfer with -999 "cancelled" unless it has finished already.
  void cancel();

  // Loop thread: configures the handle and hands it to the loop, or finishes at once when the
  // task cannot start.
  void start();
  // Loop thread, called by the loop.
  uint64_t id() const { return id_; }
  CURL* easy() const { return easy_; }
  void onDone(CURLcode result);
  void onDeadline(Clock::time_point scheduled, Clock::time_point now);
  void flush();
  // Ends the transfer with an error that names the loop's call that failed for it.
  void onLoopFailure(const LoopFailure& failure);

  // The largest amount of undelivered body any data task has held since the last reset. For
  // tests of flow control.
  static size_t peakUndeliveredBytes();
  static void resetPeakUndeliveredBytes();

 private:
  struct ChallengeWait;
  enum class Verdict { proceed, refuse };

  bool configure();
  void configureRequest();
  void configureProxy(bool secure);
  bool openTemporaryFile();

  static size_t onHeader(char* buffer, size_t size, size_t count, void* self);
  static size_t onWrite(char* buffer, size_t size, size_t count, void* self);
  static int onPrereq(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);
  static CURLcode onSslContext(CURL* easy, void* sslContext, void* self);

  void headerLine(std::string_view line);
  void endOfHead();
  void ensureResponse();
  URL responseURL() const;
  void publishResponse(std::shared_ptr<const URLResponse> response, int64_t expectedLength);
  void onDisposition(ResponseDisposition disposition);
  size_t acceptBody(const char* data, size_t size);
  bool mayPause() const;
  bool takeBody(const uint8_t* bytes, size_t size);
  std::optional<size_t> decodeBody(std::span<const uint8_t> input);
  Error decodingError(const ContentDecoder::Failure& failure) const;
  size_t roomForDecoded() const;
  bool decodeHeldInput();
  void finishIfDrained();
  void appendInChunks(const uint8_t* bytes, size_t size);

  void deliverPending();
  void deliverChunk();
  bool writePendingToFile();
  void delivered(size_t bytes);
  void waitForDrain();
  void resumeIfCaughtUp();

  void sendCookies();
  int checkTrust();
  Verdict askServerTrust(ssl_st* ssl, const std::string& host, int port);
  Verdict askClientCertificate(const std::string& host, int port);
  std::optional<std::pair<AuthChallengeDisposition, std::shared_ptr<URLCredential>>> ask(
      AuthenticationChallenge challenge);

  void armDeadline();
  std::optional<Clock::time_point> nextDeadline() const;
  Error timeoutError() const;

  void leaveMulti();
  void abort(Error error, bool deliverPending);
  void complete(std::optional<Error> error, bool deliverPendingBody);
  void continueOrStartOver();
  std::string releasePartialFile();
  void finishDownload();
  void releaseHandle();
  std::string currentURL() const;
  std::string failingURL() const;
  Error errorFor(CURLcode result) const;

  IoLoop& loop_;
  const uint64_t id_;
  std::shared_ptr<SessionImpl> session_;
  std::shared_ptr<URLSessionTask> task_;
  TaskCore& core_;
  const TaskKind kind_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  const CookieExchange cookies_;
  // Null for a data task.
  const std::shared_ptr<DownloadResumption> resumption_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  bool inMulti_ = false;
  bool finished_ = false;
  bool fileScheme_ = false;

  // Response head of the current hop.
  bool requestSent_ = false;
  ResponseHead head_;
  bool haveResponse_ = false;
  bool awaitingDisposition_ = false;
  // curl's end of the transfer, kept while the delegate has yet to allow the response or the
  // decoder has yet to decode what arrived.
  std::optional<std::optional<Error>> endResult_;
  int64_t expectedLength_ = -1;
  std::optional<Error> ownError_;

  // Body. A decoder stopped by a full flow-control window keeps the input it has not used in
  // heldInput_ (at most one of curl's writes) and may hold decoded output still to come.
  std::unique_ptr<ContentDecoder> decoder_;
  std::vector<uint8_t> heldInput_;
  bool decoderBlocked_ = false;
  std::vector<uint8_t> pending_;
  int64_t received_ = 0;
  int64_t written_ = 0;
  bool dirty_ = false;
  bool paused_ = false;
  std::atomic<size_t> undelivered_{0};
  std::atomic<bool> waitingForDrain_{false};
  int file_ = -1;
  std::string filePath_;

  // Deadlines.
  Clock::time_point started_;
  Clock::time_point lastActivity_;
  std::optional<Clock::duration> idleLimit_;
  std::optional<Clock::time_point> resourceDeadline_;
  std::optional<Clock::time_point> scheduled_;

  // The challenge the loop is waiting on, if any; `cancel` wakes it.
  std::mutex challengeMutex_;
  std::shared_ptr<ChallengeWait> challenge_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace net::detail
