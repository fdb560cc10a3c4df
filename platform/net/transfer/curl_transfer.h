#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <ostrel/net/cookies/cookie_exchange.h>
#include <ostrel/net/transfer/data_body_sink.h>
#include <ostrel/net/transfer/delegate_calls.h>
#include <ostrel/net/transfer/download_body_sink.h>
#include <ostrel/net/transfer/easy_options.h>
#include <ostrel/net/transfer/io_loop.h>
#include <ostrel/net/transfer/late_disposition.h>
#include <ostrel/net/transfer/response_head.h>
#include <ostrel/net/transfer/session_impl.h>
#include <ostrel/net/transfer/transfer_deadlines.h>
#include <ostrel/net/transfer/transfer_state.h>
#include <ostrel/net/transfer/trust_gate.h>

namespace ostrel::net::detail {

// One task's transfer on libcurl, as a state machine. It owns the easy handle and its pieces:
// the response head (ResponseHead), the body on its way out with content decoding (a data task's
// chunks with flow control in DataBodySink, a download's file in DownloadBodySink), and the trust
// decision before each request (TrustGate); it keeps the task's idle and resource deadlines and
// hands the callbacks of each loop pass to the session's delegate queue as one job.
//
// What it does next is decided by its state (TransferState) and, once the transport has ended,
// by what the transport ended with; every change of state passes through `moveTo`.
//
// Threads: `cancel` may be called from any thread, `askTrustAhead` as it says, and the destructor
// runs wherever the last holder lets go. Everything else runs on the thread of the loop that was
// given at construction, which builds with assertions check (OSTREL_ASSERT_ON_LOOP). Callbacks
// queued for the delegate hold the transfer (shared_ptr) only to report flow; the easy handle is
// released on the loop when the transfer finishes. Ownership: the loop holds the transfer while it
// runs, the task's core names it (weak_ptr). The transfer holds its session and task until it
// finishes, and owns its easy handle and pieces.
class Transfer : public std::enable_shared_from_this<Transfer>, private BodySink::Outlet {
 public:
  using State = TransferState;

  static constexpr size_t kMaxUndelivered = DataBodySink::kMaxUndelivered;
  static constexpr size_t kResumeBelow = DataBodySink::kResumeBelow;
  static constexpr size_t kMaxChunk = BodySink::kMaxChunk;

  Transfer(IoLoop& loop, std::shared_ptr<SessionImpl> session, std::shared_ptr<URLSessionTask> task,
           TaskCore& core, TaskKind kind);
  ~Transfer() override;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Any thread: ends the transfer with -999 "cancelled" unless it has finished already.
  void cancel();

  // The thread that posts an immediate `start`, just before it, with nothing else calling the
  // transfer yet: poses the server-trust challenge a new stream to a multiplexing origin will most
  // likely need (TrustGate::askAhead), off the loop, which then neither pays for waking the
  // delegate queue nor, as often, waits for the answer. `start` asks for any other origin.
  void askTrustAhead();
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

  static size_t peakUndeliveredBytes() { return DataBodySink::peakUndeliveredBytes(); }
  static void resetPeakUndeliveredBytes() { DataBodySink::resetPeakUndeliveredBytes(); }

 private:
  // The sink of a data task or of a download; null for the other kind.
  DataBodySink* dataBody() { return std::get_if<DataBodySink>(&body_); }
  const DataBodySink* dataBody() const { return std::get_if<DataBodySink>(&body_); }
  DownloadBodySink* downloadBody() { return std::get_if<DownloadBodySink>(&body_); }

  void moveTo(State next);
  bool inLoop() const;
  bool awaitsDisposition() const;

  bool configure();
  HeaderFields requestFields() const;

  static size_t onHeader(char* buffer, size_t size, size_t count, void* self);
  static size_t onWrite(char* buffer, size_t size, size_t count, void* self);
  static int onPrereq(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);
  static CURLcode onSslContext(CURL* easy, void* sslContext, void* self);

  void headerLine(std::string_view line);
  void endOfHead();
  void learnConnectionUse();
  void ensureResponse();
  URL responseURL() const;
  void publishResponse(std::shared_ptr<const URLResponse> response, int64_t expectedLength);
  void askForDisposition();
  bool mayFinishBeforeAnswer() const;
  void finishBeforeAnswer(std::shared_ptr<const URLResponse> response);
  std::function<void()> expiryWhileHeld();
  void onDisposition(ResponseDisposition disposition);
  size_t acceptBody(const char* data, size_t size);
  void sendCookies();
  int checkTrust();
  void continueOrStartOver();
  void resumeIfCaughtUp();
  void resumeTransport();
  void finishIfDrained();
  void drainOrFinish();
  bool startOverOnce();

  // Callbacks for the delegate (delegateCalls_) go to its queue as one job: at the end of the loop
  // pass, or with the completion.
  void requestFlush();
  void flushIfOutOfLoop();

  // BodySink::Outlet
  void sendChunk(std::vector<uint8_t> chunk) override;
  void wroteToFile(int64_t bytes, int64_t total) override;
  void bodyWaiting() override;
  bool flushesLater() const override;
  void flushAt(Clock::time_point when) override;
  void resumeLater() override;
  bool keepsBodyWhole() const override;
  std::string failingURL() const override;

  void armDeadline();
  bool idleCounts() const;
  Error timeoutError() const;
  // No connection made and no request sent yet: a timeout now is the connection's.
  bool stillConnecting() const;

  void leaveLoop();
  // Ends the transfer once, whether the transport ended or not: out of the loop, the body handed
  // over when `deliverBody`, the task told. Later calls do nothing.
  void complete(std::optional<Error> error, bool deliverBody);
  void letGo();
  void endDownloadAttempt(Error error);
  void releaseHandle();
  // Whether the request has followed a redirect: the URL it is at is not the task's own.
  bool redirected() const;
  std::string currentURL() const;
  Error errorFor(CURLcode result) const;
  // -1011 for a response head the transfer cannot take, with `reason` underneath.
  Error refusedHeadError(const std::string& reason) const;
  std::optional<std::string> refusedTunnel() const;
  Error cancelledError() const;

  // The loop that runs the transfer: process-wide, never destroyed.
  IoLoop& loop_;
  const uint64_t id_;
  std::shared_ptr<SessionImpl> session_;
  // Held until the transfer finishes; it owns core_.
  std::shared_ptr<URLSessionTask> task_;
  // The task's shared state, a part of the task that task_ holds: valid until `complete` lets
  // task_ go, and not used after that.
  TaskCore& core_;
  State state_ = State::created;
  // Whether the loop has been asked for a flush at the end of this pass: it asks only once.
  bool flushRequested_ = false;
  // Whether the loop holds the transfer: from its start until leaveLoop, which is longer than
  // inLoop() while an answer is awaited for a transport that has ended.
  bool addedToLoop_ = false;
  bool startedOver_ = false;
  // Whether https hops tunnel through a proxy.
  bool tunnels_ = false;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  // The checked calls on the handle; the first failure ends the task.
  mutable std::optional<EasyOptions> calls_;

  const CookieExchange cookies_;
  // Null for a data task.
  const std::shared_ptr<DownloadResumption> resumption_;
  DelegateCalls delegateCalls_;
  // A data task's response, from its head until the flush that puts it to the delegate.
  std::shared_ptr<const URLResponse> unsentResponse_;
  // Set when the transfer finished before the delegate answered its response; a cancel answers
  // it.
  std::shared_ptr<LateDisposition> lateDisposition_;

  ResponseHead head_;
  // The body's sink for the task's kind, one or the other; sink_ is it, whichever it is. One
  // place for both keeps a held transfer small.
  std::variant<std::monostate, DataBodySink, DownloadBodySink> body_;
  BodySink* sink_ = nullptr;
  TrustGate trust_;
  int64_t expectedLength_ = -1;
  int64_t received_ = 0;
  // What the transport ended with (an error or none): set as it ends, and read in the states that
  // follow its end (endedAwaitingDisposition, draining).
  std::optional<Error> transportError_;
  // Why the transfer stopped the transport, when it did; the callback that saw it returns the
  // value that makes curl end the transfer.
  std::optional<Error> ownError_;

  TransferDeadlines deadlines_;
};

}  // namespace ostrel::net::detail