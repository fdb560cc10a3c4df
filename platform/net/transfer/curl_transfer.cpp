#include <ostrel/net/transfer/curl_transfer.h>

#include <cassert>

#include <ostrel/net/resumption/download_resumption.h>
#include <ostrel/net/resumption/retry_timer.h>
#include <ostrel/net/transfer/default_header_fields.h>
#include <ostrel/net/transfer/loop_placement.h>
#include <ostrel/net/transfer/proxy_setting.h>

namespace ostrel::net::detail {
namespace {

// How long the loop waits for a trust answer when the task has no idle limit.
constexpr auto kTrustWaitWithoutLimit = std::chrono::seconds(60);

// The most body a task's last job may carry for the loop thread to run it itself: one chunk.
constexpr size_t kMostBodyRunOnLoop = BodySink::kMaxChunk;

std::atomic<uint64_t> lastTransferId{0};

Error timedOutError(const std::string& url, const std::string& reason) {
  return Error::url(URLError::timedOut, url, kCurlDomain, CURLE_OPERATION_TIMEDOUT, reason);
}

}  // namespace

void Transfer::moveTo(State next) {
  OSTREL_ASSERT_ON_LOOP(loop_.thread());
  assert(mayMove(state_, next) && "a transfer state change that may not happen");
  traceStateChange(id_, state_, next);
  state_ = next;
}

// Started, and the transport has not ended yet.
bool Transfer::inLoop() const {
  return state_ == State::requesting || state_ == State::awaitingDisposition ||
         state_ == State::receiving;
}

// A data task's response is with the delegate, whether or not the transport has ended.
bool Transfer::awaitsDisposition() const {
  return state_ == State::awaitingDisposition || state_ == State::endedAwaitingDisposition;
}

bool Transfer::keepsBodyWhole() const {
  return awaitsDisposition();
}

Transfer::Transfer(IoLoop& loop, std::shared_ptr<SessionImpl> session,
                   std::shared_ptr<URLSessionTask> task, TaskCore& core, TaskKind kind)
    : loop_(loop),
      id_(++lastTransferId),
      session_(session),
      task_(std::move(task)),
      core_(core),
      cookies_(session_->configuration(), core.request()),
      resumption_(core.resumption()),
      delegateCalls_(session_, task_),
      trust_(std::move(session)) {
  BodySink::Outlet& outlet = *this;
  if (kind == TaskKind::download)
    sink_ = &body_.emplace<DownloadBodySink>(outlet);
  else
    sink_ = &body_.emplace<DataBodySink>(outlet, core.request().url().scheme() != "file");
}

Transfer::~Transfer() {
  releaseHandle();
}

void Transfer::releaseHandle() {
  if (easy_)
    curl_easy_cleanup(easy_);
  easy_ = nullptr;
  calls_.reset();
  if (headerList_)
    curl_slist_free_all(headerList_);
  headerList_ = nullptr;
}

void Transfer::cancel() {
  trust_.interrupt();
  auto self = shared_from_this();
  loop_.post([self] {
    if (self->state_ != State::finished)
      self->complete(self->cancelledError(), false);
    else if (self->lateDisposition_)
      self->lateDisposition_->answer(ResponseDisposition::cancel);
  });
}

void Transfer::askTrustAhead() {
  trust_.askAhead(core_.request().url().absoluteString(), TrustGate::Origins::multiplexing);
}

void Transfer::start() {
  OSTREL_ASSERT_ON_LOOP(loop_.thread());
  if (state_ == State::finished)
    return;  // cancelled while it waited to go on
  deadlines_.start(session_->configuration(), core_.request());
  if (resumption_)
    deadlines_.resourceDeadline() = resumption_->holdDeadline(deadlines_.resourceDeadline());
  // The file first: whether a partial one can be reopened decides the range asked for.
  if (DownloadBodySink* download = downloadBody()) {
    if (auto error = download->openFile(resumption_.get())) {
      complete(std::move(error), false);
      return;
    }
  }
  if (!configure()) {
    complete(calls_ ? calls_->failure()
                    : Error::url(URLError::unknown, failingURL(), kCurlDomain, CURLE_OUT_OF_MEMORY,
                                 curl_easy_strerror(CURLE_OUT_OF_MEMORY)),
             false);
    return;
  }
  trust_.askAhead(core_.request().url().absoluteString(), TrustGate::Origins::all);
  moveTo(State::requesting);
  addedToLoop_ = true;
  loop_.add(shared_from_this());
  armDeadline();
}

// False when the handle cannot be made or an option cannot be set (calls_ says which).
bool Transfer::configure() {
  easy_ = curl_easy_init();
  if (!easy_)
    return false;
  const auto& request = core_.request();
  EasyOptions& options = calls_.emplace(easy_, request.url().absoluteString());
  options.set(CURLOPT_PRIVATE, this);
  options.set(CURLOPT_ERRORBUFFER, errorBuffer_);
  options.set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
  options.set(CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  options.set(CURLOPT_PREREQDATA, this);
  options.set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  options.set(CURLOPT_HEADERDATA, this);
  options.set(CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  options.set(CURLOPT_WRITEDATA, this);
  const auto& proxies = session_->configuration().connectionProxyDictionary();
  setTransportOptions(options, request.url(), proxies);
  tunnels_ = !proxyFor(proxies, true).url.empty();
  headerList_ = requestHeaderLines(requestFields());
  setRequestOptions(options, request, headerList_);
  return !options.failure();
}

// The one place where the fields a request goes out with are assembled: its own, the defaults
// it does not set, and the range a download's later attempt asks for (of the body as it is
// stored, so not content-coded).
HeaderFields Transfer::requestFields() const {
  HeaderFields fields = withDefaultHeaderFields(core_.request().allHTTPHeaderFields());
  if (resumption_) {
    const auto range = resumption_->requestFields();
    if (!range.empty() && !findField(fields, "Accept-Encoding"))
      fields.emplace_back("Accept-Encoding", "identity");
    fields.insert(fields.end(), range.begin(), range.end());
  }
  return fields;
}

size_t Transfer::onHeader(char* buffer, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  transfer->headerLine(std::string_view(buffer, size * count));
  // Any other count ends the transfer; ownError_ says why.
  return transfer->ownError_ ? 0 : size * count;
}

void Transfer::headerLine(std::string_view line) {
  deadlines_.touch();
  // After the final head: trailers.
  if (state_ != State::requesting)
    return;
  const auto end = head_.take(line);
  if (end == ResponseHead::End::refused) {
    ownError_ = refusedHeadError(head_.refusal());
    return;
  }
  if (end == ResponseHead::End::redirect || end == ResponseHead::End::final)
    cookies_.accept(head_.fields(), currentURL());
  if (end == ResponseHead::End::final)
    endOfHead();
}

void Transfer::endOfHead() {
  learnConnectionUse();
  const int64_t statedLength = head_.statedLength();
  // A data task reads its head's fields no more once its response holds them; a download's
  // resumption reads them after this.
  HeaderFields fields = mergedRepeatedFields(resumption_ ? head_.fields() : head_.takeFields());
  const std::string* codings = findField(fields, "Content-Encoding");
  auto decoder = codings ? ContentDecoder::forContentEncoding(*codings) : nullptr;
  // A stated length counts encoded bytes: unknown for a body that is decoded.
  const int64_t length = decoder ? -1 : statedLength;
  sink_->setDecoder(std::move(decoder));
  publishResponse(
      std::make_shared<HTTPURLResponse>(responseURL(), head_.status(), std::move(fields), length),
      length);
}

// Whether the request's host multiplexes, for the placement of its next transfers; a redirected
// request's head is another host's.
void Transfer::learnConnectionUse() {
  long redirects = 0;
  long version = 0;
  if (calls_->get(CURLINFO_REDIRECT_COUNT, &redirects) && redirects == 0 &&
      calls_->get(CURLINFO_HTTP_VERSION, &version)) {
    LoopPlacement::shared().learn(LoopPlacement::hostKey(core_.request().url()),
                                  version == CURL_HTTP_VERSION_2_0);
  }
}

// A response without a head of its own (a file URL's): its length as the transport knows it.
void Transfer::ensureResponse() {
  if (state_ != State::requesting)
    return;
  curl_off_t length = -1;
  if (!calls_->get(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length))
    ownError_ = calls_->failure();
  publishResponse(std::make_shared<URLResponse>(responseURL(), length), length);
}

URL Transfer::responseURL() const {
  // Without a redirect it is the request's, parsed already.
  if (!redirected())
    return core_.request().url();
  return URL::parse(currentURL()).value_or(core_.request().url());
}

void Transfer::publishResponse(std::shared_ptr<const URLResponse> response,
                               int64_t expectedLength) {
  expectedLength_ = expectedLength;
  sink_->setExpectedLength(expectedLength);
  // A download that went on by itself keeps the response of its first attempt.
  if (!resumption_ || !core_.response())
    core_.setResponse(response);
  if (downloadBody()) {
    moveTo(State::receiving);
    if (resumption_)
      continueOrStartOver();
    return;
  }
  moveTo(State::awaitingDisposition);
  // The idle limit stops counting while the answer is awaited; a resource deadline before it
  // must still wake the loop.
  armDeadline();
  unsentResponse_ = std::move(response);
  requestFlush();
}

// The response goes to the delegate with the callbacks of the pass it came in. When the transport
// has ended by then, the transfer finishes first and the answer completes the task; otherwise the
// answer comes back to the loop.
void Transfer::askForDisposition() {
  auto response = std::exchange(unsentResponse_, nullptr);
  if (mayFinishBeforeAnswer()) {
    finishBeforeAnswer(std::move(response));
    return;
  }
  auto self = shared_from_this();
  delegateCalls_.response(std::move(response), [self](ResponseDisposition disposition) {
    self->loop_.post([self, disposition] { self->onDisposition(disposition); });
  });
}

// Once the transport has ended, only a decoder stopped by the window still needs the loop.
bool Transfer::mayFinishBeforeAnswer() const {
  return state_ == State::endedAwaitingDisposition && (transportError_ || !sink_->decoderBlocked());
}

// The task's last job: its response, whose answer completes the task with the body held here.
// When that body is small, the loop thread may run the job itself, and so the completion that
// the usual answer queues behind it, instead of waking a worker for them; only where the delegate
// queue lets it (its maker vouches for short callbacks that never wait), and the memory its events
// take on the main queue is this body's, held already.
void Transfer::finishBeforeAnswer(std::shared_ptr<const URLResponse> response) {
  std::optional<Error> end = transportError_;
  if (!end)
    end = sink_->finishDecoding();
  Error cancelled = cancelledError();
  moveTo(State::finished);
  dataBody()->end(true);
  const bool small = delegateCalls_.bodyBytes() <= kMostBodyRunOnLoop;
  lateDisposition_ = std::make_shared<LateDisposition>(task_, core_, std::move(end),
                                                       delegateCalls_.take(), std::move(cancelled));
  auto held = expiryWhileHeld();
  leaveLoop();
  releaseHandle();
  // The transfer stays alive with the question, so that a cancel still finds it and answers.
  delegateCalls_.response(
      std::move(response),
      [self = shared_from_this(), late = lateDisposition_](ResponseDisposition disposition) {
        late->answer(disposition);
      },
      std::move(held));
  if (small)
    delegateCalls_.sendOrRunHere();
  else
    delegateCalls_.send();
  letGo();
}

// A delegate that keeps the answer past its response callback is still bounded by the resource
// deadline; the timer is set only then, so that the usual answer, given inside the callback,
// costs nothing. The error is made only when the deadline passes, and so tells the time taken
// by then.
std::function<void()> Transfer::expiryWhileHeld() {
  const auto deadline = deadlines_.resourceDeadline();
  if (!deadline)
    return {};
  return [when = *deadline, late = std::weak_ptr(lateDisposition_), deadlines = deadlines_,
          url = failingURL(), connecting = stillConnecting(), received = received_,
          expected = expectedLength_] {
    RetryTimer::shared().runAt(when, [late, deadlines, url, connecting, received, expected] {
      if (const auto held = late.lock())
        held->expire(timedOutError(url, deadlines.timeoutReason(connecting, received, expected)));
    });
  };
}

void Transfer::onDisposition(ResponseDisposition disposition) {
  OSTREL_ASSERT_ON_LOOP(loop_.thread());
  if (!awaitsDisposition())
    return;
  if (disposition != ResponseDisposition::allow) {
    complete(cancelledError(), false);
    return;
  }
  moveTo(state_ == State::endedAwaitingDisposition ? State::draining : State::receiving);
  deadlines_.touch();
  dataBody()->releaseDisposition();
  armDeadline();
  resumeIfCaughtUp();
  finishIfDrained();
  flushIfOutOfLoop();
}

size_t Transfer::onWrite(char* buffer, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->acceptBody(buffer, size * count);
}

size_t Transfer::acceptBody(const char* data, size_t size) {
  OSTREL_ASSERT_ON_LOOP(loop_.thread());
  deadlines_.touch();
  ensureResponse();
  if (ownError_)
    return 0;  // ends the transfer; ownError_ says why
  // As bytes of the same type, so that the copy is one memmove.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), size);
  switch (sink_->take(bytes)) {
    case BodySink::Intake::pause:
      return CURL_WRITEFUNC_PAUSE;
    case BodySink::Intake::failed:
      ownError_ = sink_->failure();
      return 0;
    case BodySink::Intake::taken:
      break;
  }
  received_ += static_cast<int64_t>(size);
  return size;
}

void Transfer::flush() {
  OSTREL_ASSERT_ON_LOOP(loop_.thread());
  if (state_ == State::finished)
    return;
  if (!sink_->flush()) {
    complete(*sink_->failure(), false);
    return;
  }
  if (unsentResponse_)
    askForDisposition();
  delegateCalls_.send();
  flushRequested_ = false;
}

void Transfer::sendChunk(std::vector<uint8_t> chunk) {
  const size_t size = chunk.size();
  auto self = shared_from_this();
  delegateCalls_.data(std::move(chunk), [self, size] { self->dataBody()->delivered(size); });
  requestFlush();
}

void Transfer::wroteToFile(int64_t bytes, int64_t total) {
  if (resumption_)
    resumption_->progressed(downloadBody()->filePath(), total);
  delegateCalls_.wrote(bytes, total, expectedLength_);
  requestFlush();
}

void Transfer::bodyWaiting() {
  requestFlush();
}

// The loop flushes at the end of each pass in which body arrives, and at the times asked for.
bool Transfer::flushesLater() const {
  return inLoop();
}

void Transfer::flushAt(Clock::time_point when) {
  loop_.flushAt(*this, when);
}

// In the loop, the end of its pass flushes; out of it (the transport done), the command or
// completion being handled does (flushIfOutOfLoop).
void Transfer::requestFlush() {
  if (flushRequested_ || !inLoop())
    return;
  flushRequested_ = true;
  loop_.markDirty(*this);
}

void Transfer::flushIfOutOfLoop() {
  if (!inLoop())
    flush();
}

void Transfer::resumeLater() {
  auto self = shared_from_this();
  loop_.post([self] { self->resumeIfCaughtUp(); });
}

void Transfer::resumeIfCaughtUp() {
  OSTREL_ASSERT_ON_LOOP(loop_.thread());
  if (state_ != State::receiving && state_ != State::draining)
    return;
  resumeTransport();
  flushIfOutOfLoop();
}

void Transfer::resumeTransport() {
  if (!dataBody())
    return;  // a download's file takes every byte: nothing to resume
  switch (dataBody()->resume()) {
    case DataBodySink::Resume::wait:
      return;
    case DataBodySink::Resume::failed:
      complete(*sink_->failure(), true);
      return;
    case DataBodySink::Resume::caughtUp:
      deadlines_.touch();
      armDeadline();
      finishIfDrained();
      return;
    case DataBodySink::Resume::unpause:
      deadlines_.touch();
      armDeadline();
      // May hand buffered body to acceptBody at once, which may pause again.
      if (const CURLcode result = curl_easy_pause(easy_, CURLPAUSE_CONT); result != CURLE_OK) {
        complete(Error::url(platformCode(result), failingURL(), kCurlDomain, result,
                            std::string("curl_easy_pause: ") + curl_easy_strerror(result)),
                 true);
      }
      return;
  }
}

int Transfer::onPrereq(void* self, char* /*primaryIp*/, char* /*localIp*/, int /*primaryPort*/,
                       int /*localPort*/) {
  auto* transfer = static_cast<Transfer*>(self);
  transfer->sendCookies();
  return transfer->checkTrust();
}

// Each hop carries the cookies of its own URL; curl reads the field when it writes the request.
void Transfer::sendCookies() {
  const auto field = cookies_.fieldFor(currentURL());
  calls_->set(CURLOPT_COOKIE, field ? field->c_str() : nullptr);
}

CURLcode Transfer::onSslContext(CURL* /*easy*/, void* sslContext, void* /*self*/) {
  TrustGate::prepare(static_cast<ssl_ctx_st*>(sslContext));
  return CURLE_OK;
}

int Transfer::checkTrust() {
  OSTREL_ASSERT_ON_LOOP(loop_.thread());
  head_.requestGoingOut();
  deadlines_.touch();
  const Clock::duration limit = deadlines_.idleLimit().value_or(kTrustWaitWithoutLimit);
  ownError_ = calls_->failure();
  if (!ownError_)
    ownError_ = trust_.check(easy_, currentURL(), limit, [this] { return timeoutError(); });
  return ownError_ ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// The head of a download's attempt: the file goes on at its offset or starts over, and an attempt
// that asked for the rest tells the delegate where it goes on. An answer that is neither ends the
// attempt before any of its body is taken.
void Transfer::continueOrStartOver() {
  const auto outcome = resumption_->onResponse(head_.status(), head_.fields());
  if (outcome.refused) {
    ownError_ = Error::url(URLError::badServerResponse, failingURL(), "", 0,
                           "the answer to the request for the rest of the body (HTTP " +
                               std::to_string(head_.status()) + ") is not that part");
    return;
  }
  if (outcome.startsOver)
    downloadBody()->startOver();
  resumption_->attemptWrites(downloadBody()->written(), outcome.startsOver);
  expectedLength_ = resumption_->expectedTotal();
  if (!outcome.resumedAt)
    return;
  delegateCalls_.resumed(*outcome.resumedAt, expectedLength_);
  requestFlush();
}

void Transfer::armDeadline() {
  if (const auto due = deadlines_.toSchedule(idleCounts()))
    loop_.scheduleDeadline(*this, *due);
}

// A transfer held back by us is not idle.
bool Transfer::idleCounts() const {
  return !(dataBody() && dataBody()->holding()) && !awaitsDisposition();
}

void Transfer::onDeadline(Clock::time_point scheduled, Clock::time_point now) {
  OSTREL_ASSERT_ON_LOOP(loop_.thread());
  if (state_ == State::finished || !deadlines_.take(scheduled))
    return;  // superseded by an earlier one
  const auto next = deadlines_.next(idleCounts());
  if (next && *next <= now) {
    complete(timeoutError(), true);
    return;
  }
  armDeadline();
}

Error Transfer::timeoutError() const {
  return timedOutError(failingURL(),
                       deadlines_.timeoutReason(stillConnecting(), received_, expectedLength_));
}

bool Transfer::stillConnecting() const {
  curl_off_t connected = 0;
  if (calls_)
    calls_->get(CURLINFO_CONNECT_TIME_T, &connected);
  return connected == 0 && !head_.requestSent();
}

void Transfer::onDone(CURLcode result) {
  OSTREL_ASSERT_ON_LOOP(loop_.thread());
  if (result == CURLE_ABORTED_BY_CALLBACK && trust_.foundNoConnection() && startOverOnce())
    return;
  // A transport that ended while its response's answer is awaited stays with the loop, out of
  // curl's way, so that the loop's deadlines still bound the wait.
  if (state_ != State::awaitingDisposition)
    leaveLoop();
  std::optional<Error> error;
  if (result == CURLE_OUT_OF_MEMORY && head_.arriving() && !ownError_) {
    // What libcurl reports for a head line longer than it takes.
    error = refusedHeadError("the response head is too large (a line over " +
                             std::to_string(ResponseHead::kTransportMaxLine >> 10) + " KiB)");
  } else if (result != CURLE_OK) {
    error = ownError_ ? *ownError_ : errorFor(result);
  } else {
    ensureResponse();
    error = ownError_;
  }
  if (!error && calls_)
    error = calls_->failure();
  transportError_ = std::move(error);
  // The body that came with the head is the delegate's once it allows the response.
  if (state_ == State::awaitingDisposition) {
    moveTo(State::endedAwaitingDisposition);
  } else {
    drainOrFinish();
  }
  flushIfOutOfLoop();
}

// A request that found no connection to go out on (TrustGate::foundNoConnection) sent nothing:
// it starts over once, on a connection of its own.
bool Transfer::startOverOnce() {
  if (startedOver_)
    return false;
  startedOver_ = true;
  ownError_.reset();
  calls_->set(CURLOPT_FRESH_CONNECT, 1L);
  if (calls_->failure())
    return false;
  loop_.remove(*this);
  loop_.add(shared_from_this());
  return true;
}

void Transfer::finishIfDrained() {
  if (state_ == State::draining)
    drainOrFinish();
}

// The transport has ended and the delegate has the response: completes, or waits in draining
// while a decoder stopped by the window still has body to give as the delegate takes it.
void Transfer::drainOrFinish() {
  std::optional<Error> error = transportError_;
  if (!error && sink_->decoderBlocked()) {
    if (state_ != State::draining)
      moveTo(State::draining);
    return;
  }
  if (!error)
    error = sink_->finishDecoding();
  complete(std::move(error), true);
}

void Transfer::onLoopFailure(const LoopFailure& failure) {
  OSTREL_ASSERT_ON_LOOP(loop_.thread());
  complete(Error::url(URLError::unknown, failingURL(), failure.domain, failure.code,
                      failure.call + " failed: " + failure.reason),
           false);
}

void Transfer::leaveLoop() {
  if (std::exchange(addedToLoop_, false))
    loop_.remove(*this);
}

void Transfer::complete(std::optional<Error> error, bool deliverBody) {
  if (state_ == State::finished)
    return;
  // A response the delegate has not allowed takes its body with it.
  const bool handOver = deliverBody && !awaitsDisposition();
  leaveLoop();
  moveTo(State::finished);
  // A response that ends with its transfer still goes to the delegate first.
  if (unsentResponse_)
    askForDisposition();
  if (downloadBody() && !error && !downloadBody()->flush())
    error = downloadBody()->failure();
  if (downloadBody() && error) {
    endDownloadAttempt(std::move(*error));
  } else {
    if (dataBody())
      dataBody()->end(handOver);
    if (downloadBody()) {
      downloadBody()->end();
      if (!downloadBody()->filePath().empty())
        delegateCalls_.finishedDownloading(downloadBody()->filePath());
    }
    releaseHandle();
    core_.finish(task_, std::move(error), delegateCalls_.take());
  }
  letGo();
}

// The task and session may go once their callbacks are done; nothing here needs them again.
void Transfer::letGo() {
  task_.reset();
  session_.reset();
  trust_.release();
  delegateCalls_.release();
}

// A failed download's file goes to the task, which decides whether it goes on. What arrived
// before the failure is written first, so that the file holds every byte reported.
void Transfer::endDownloadAttempt(Error error) {
  std::string path = downloadBody()->releasePartialFile();
  releaseHandle();
  delegateCalls_.send();
  core_.endDownloadAttempt(task_, std::move(error), downloadBody()->written(), std::move(path));
}

bool Transfer::redirected() const {
  long redirects = 0;
  return calls_ && calls_->get(CURLINFO_REDIRECT_COUNT, &redirects) && redirects > 0;
}

std::string Transfer::currentURL() const {
  const char* effective = nullptr;
  if (redirected())
    calls_->get(CURLINFO_EFFECTIVE_URL, &effective);
  return effective ? std::string(effective) : core_.request().url().absoluteString();
}

std::string Transfer::failingURL() const {
  return currentURL();
}

Error Transfer::errorFor(CURLcode result) const {
  const std::string reason = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(result);
  const bool noHead = head_.status() == 0;
  const long code = noHead && trust_.isClientCertificateRefusal(result, reason)
                        ? URLError::clientCertificateRequired
                        : platformCode(result);
  const Error error = Error::url(code, failingURL(), kCurlDomain, result, reason);
  if (const auto refused = refusedTunnel())
    return error.withLocalizedDescription(*refused);
  return error;
}

// What a proxy that answered CONNECT with anything but success refused: "The proxy refused the
// tunnel to host:port (HTTP 403)."
std::optional<std::string> Transfer::refusedTunnel() const {
  long status = 0;
  if (!tunnels_ || !calls_ || !calls_->get(CURLINFO_HTTP_CONNECTCODE, &status) || status == 0 ||
      (status >= 200 && status < 300)) {
    return std::nullopt;
  }
  const URL url = responseURL();
  const std::string host =
      url.host().find(':') != std::string::npos ? "[" + url.host() + "]" : url.host();
  return "The proxy refused the tunnel to " + host + ":" +
         std::to_string(url.port().value_or(443)) + " (HTTP " + std::to_string(status) + ").";
}

Error Transfer::refusedHeadError(const std::string& reason) const {
  return Error::url(URLError::badServerResponse, failingURL(), kCurlDomain,
                    CURLE_WEIRD_SERVER_REPLY, reason);
}

Error Transfer::cancelledError() const {
  return Error::url(URLError::cancelled, failingURL(), "", 0, "");
}

}  // namespace ostrel::net::detail