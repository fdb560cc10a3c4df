#include <ostrel/net/curl_transfer.h>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <ostrel/net/default_header_fields.h>
#include <ostrel/net/download_resumption.h>

namespace net::detail {
namespace {

// Not a code of our own error table: what the platform reports for a file that is not there.
constexpr long kFileDoesNotExist = -1100;
constexpr long kUnknownError = -1;
constexpr const char* kTransportDomain = "curl";
// curl's receive buffer: larger reads cost fewer passes on a fast stream.
constexpr long kReceiveBuffer = 512L << 10;
// The most decoded body one decoder call produces.
constexpr size_t kDecodeStep = size_t{64} << 10;

std::atomic<uint64_t> lastTransferId{0};
std::atomic<size_t> peakUndelivered{0};

void notePeak(size_t value) {
  size_t seen = peakUndelivered.load(std::memory_order_relaxed);
  while (value > seen && !peakUndelivered.compare_exchange_weak(seen, value)) {
  }
}

// DNS answers and TLS sessions shared by the transfers of every loop. Connections are not
// shared: each loop's multi handle keeps its own.
class SharedCaches {
 public:
  static CURLSH* handle() {
    static SharedCaches* const caches = new SharedCaches();  // leaked: lives as long as the loops
    return caches->share_;
  }

 private:
  SharedCaches() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[data].unlock();
  }

  CURLSH* share_;
  std::mutex mutexes_[CURL_LOCK_DATA_LAST];
};

// Marks an SSL connection whose server asked for a client certificate.
int clientCertificateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Sends no certificate, but remembers that the server asked for one.
int noteClientCertificateRequest(SSL* ssl, X509** /*certificate*/, EVP_PKEY** /*key*/) {
  SSL_set_ex_data(ssl, clientCertificateIndex(), ssl);
  return 0;
}

long platformCode(CURLcode result) {
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::unsupportedURL;
    case CURLE_URL_MALFORMAT:
      return URLError::badURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLError::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return URLError::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
      return URLError::secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
      return URLError::serverCertificateUntrusted;
    case CURLE_TOO_MANY_REDIRECTS:
      return URLError::httpTooManyRedirects;
    case CURLE_GOT_NOTHING:
      return URLError::badServerResponse;
    case CURLE_WEIRD_SERVER_REPLY:
      return URLError::cannotParseResponse;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::networkConnectionLost;
    case CURLE_BAD_CONTENT_ENCODING:
      return URLError::cannotDecodeContentData;
    case CURLE_FILE_COULDNT_READ_FILE:
      return kFileDoesNotExist;
    default:
      return kUnknownError;
  }
}

struct URLParts {
  std::string scheme;
  std::string host;
  int port = 0;
};

URLParts partsOf(const char* text) {
  URLParts parts;
  CURLU* url = curl_url();
  if (curl_url_set(url, CURLUPART_URL, text, 0) == CURLUE_OK) {
    char* value = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &value, 0) == CURLUE_OK) {
      parts.scheme = value;
      curl_free(value);
    }
    if (curl_url_get(url, CURLUPART_HOST, &value, 0) == CURLUE_OK) {
      parts.host = value;
      curl_free(value);
      if (parts.host.size() > 2 && parts.host.front() == '[') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
      }
    }
    if (curl_url_get(url, CURLUPART_PORT, &value, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.port = std::atoi(value);
      curl_free(value);
    }
  }
  curl_url_cleanup(url);
  return parts;
}

std::vector<std::vector<unsigned char>> peerChain(SSL* ssl) {
  std::vector<std::vector<unsigned char>> chain;
  auto append = [&](X509* certificate) {
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0)
      return;
    std::vector<unsigned char> der(static_cast<size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    chain.push_back(std::move(der));
  };
  // On the client side the chain starts with the leaf.
  if (STACK_OF(X509)* stack = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(stack); ++i)
      append(sk_X509_value(stack, i));
  }
  if (chain.empty()) {
    if (X509* leaf = SSL_get0_peer_certificate(ssl))
      append(leaf);
  }
  return chain;
}

std::optional<int64_t> numberFrom(const ProxyDictionary& proxies, const char* key) {
  auto found = proxies.find(key);
  if (found == proxies.end())
    return std::nullopt;
  if (const auto* number = std::get_if<int64_t>(&found->second))
    return *number;
  const auto& text = std::get<std::string>(found->second);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::string textFrom(const ProxyDictionary& proxies, const char* key) {
  auto found = proxies.find(key);
  if (found == proxies.end())
    return {};
  if (const auto* text = std::get_if<std::string>(&found->second))
    return *text;
  return std::to_string(std::get<int64_t>(found->second));
}

// Always an HTTP proxy: the scheme is ours, so a host text cannot pick another proxy kind.
std::string proxyURL(const std::string& host, int64_t port) {
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A timeout in the clock's units; none for zero, negative or NaN. Longer ones are held to a year,
// which no transfer reaches, so that the clock's arithmetic cannot overflow.
std::optional<Clock::duration> interval(double seconds) {
  if (!(seconds > 0))
    return std::nullopt;
  constexpr double kYear = 365 * 24 * 3600.0;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kYear)));
}

// Answers a data task's response once: from the completion handler, or as cancel when every copy
// of the handler is dropped unanswered.
class DispositionReply {
 public:
  explicit DispositionReply(std::function<void(ResponseDisposition)> send)
      : send_(std::move(send)) {}
  ~DispositionReply() { answer(ResponseDisposition::cancel); }
  void answer(ResponseDisposition disposition) {
    if (!answered_.exchange(true))
      send_(disposition);
  }

 private:
  std::function<void(ResponseDisposition)> send_;
  std::atomic<bool> answered_{false};
};

}  // namespace

// A challenge the loop waits on. The first answer counts; `cancel` interrupts the wait.
struct Transfer::ChallengeWait {
  using Answer = std::pair<AuthChallengeDisposition, std::shared_ptr<URLCredential>>;

  void give(AuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential) {
    std::lock_guard lock(mutex);
    if (!answer)
      answer = Answer(disposition, std::move(credential));
    changed.notify_all();
  }
  void interrupt() {
    std::lock_guard lock(mutex);
    interrupted = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Answer> answer;
  bool interrupted = false;
};

namespace {

// Gives default handling when every copy of a challenge's completion handler is dropped
// unanswered.
class ChallengeReply {
 public:
  explicit ChallengeReply(
      std::function<void(AuthChallengeDisposition, std::shared_ptr<URLCredential>)> give)
      : give_(std::move(give)) {}
  ~ChallengeReply() { give_(AuthChallengeDisposition::performDefaultHandling, nullptr); }
  void answer(AuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential) {
    give_(disposition, std::move(credential));
  }

 private:
  std::function<void(AuthChallengeDisposition, std::shared_ptr<URLCredential>)> give_;
};

}  // namespace

Transfer::Transfer(IoLoop& loop, std::shared_ptr<SessionImpl> session,
                   std::shared_ptr<URLSessionTask> task, TaskCore& core, TaskKind kind)
    : loop_(loop),
      id_(++lastTransferId),
      session_(std::move(session)),
      task_(std::move(task)),
      core_(core),
      kind_(kind),
      cookies_(session_->configuration(), core.request()),
      resumption_(core.resumption()) {}

Transfer::~Transfer() {
  releaseHandle();
  if (file_ >= 0)
    close(file_);
}

void Transfer::releaseHandle() {
  if (easy_)
    curl_easy_cleanup(easy_);
  easy_ = nullptr;
  if (headerList_)
    curl_slist_free_all(headerList_);
  headerList_ = nullptr;
}

size_t Transfer::peakUndeliveredBytes() {
  return peakUndelivered.load();
}
void Transfer::resetPeakUndeliveredBytes() {
  peakUndelivered.store(0);
}

void Transfer::cancel() {
  cancelled_ = true;
  {
    std::lock_guard lock(challengeMutex_);
    if (challenge_)
      challenge_->interrupt();
  }
  auto self = shared_from_this();
  loop_.post([self] {
    if (self->finished_)
      return;
    self->abort(Error::url(URLError::cancelled, self->failingURL(), "", 0, ""), false);
  });
}

void Transfer::start() {
  if (finished_)
    return;  // cancelled while it waited to go on
  started_ = lastActivity_ = Clock::now();
  const auto& configuration = session_->configuration();
  const auto& request = core_.request();
  idleLimit_ = interval(configuration.timeoutIntervalForRequest());
  if (auto own = interval(request.timeoutInterval()); own && (!idleLimit_ || *own < *idleLimit_)) {
    idleLimit_ = own;
  }
  if (auto resource = interval(configuration.timeoutIntervalForResource())) {
    resourceDeadline_ = started_ + *resource;
  }
  if (resumption_)
    resourceDeadline_ = resumption_->holdDeadline(resourceDeadline_);
  // The file first: whether a partial one can be reopened decides the range asked for.
  if (kind_ == TaskKind::download && !openTemporaryFile()) {
    complete(ownError_, false);
    return;
  }
  if (!configure()) {
    complete(Error::url(kUnknownError, failingURL(), kTransportDomain, CURLE_OUT_OF_MEMORY,
                        curl_easy_strerror(CURLE_OUT_OF_MEMORY)),
             false);
    return;
  }
  inMulti_ = true;
  loop_.add(shared_from_this());
  armDeadline();
}

bool Transfer::configure() {
  easy_ = curl_easy_init();
  if (!easy_)
    return false;
  const auto& url = core_.request().url();
  fileScheme_ = url.scheme() == "file";
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_SHARE, SharedCaches::handle());
  curl_easy_setopt(easy_, CURLOPT_URL, url.absoluteString().c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 16L);
  // Bodies are decoded by the transfer (decodeBody), as far as the delegate takes them.
  curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // The trust decision is taken before each request (checkTrust), so curl's own is switched off.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  configureProxy(url.scheme() == "https");
  configureRequest();
  return true;
}

void Transfer::configureRequest() {
  const auto& request = core_.request();
  const std::string& method = request.httpMethod();
  if (const auto& body = request.httpBody()) {
    static const uint8_t empty = 0;
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->empty() ? &empty : body->data());
    if (method != "POST")
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  HeaderFields fields = withDefaultHeaderFields(request.allHTTPHeaderFields());
  if (resumption_) {
    const auto range = resumption_->requestFields();
    fields.insert(fields.end(), range.begin(), range.end());
  }
  for (const auto& [name, value] : fields) {
    // curl drops a field written "Name:"; "Name;" sends it with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (!request.valueForHTTPHeaderField("Accept-Encoding")) {
    headerList_ = curl_slist_append(
        headerList_, (std::string("Accept-Encoding: ") + ContentDecoder::kAcceptEncoding).c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  headerList_ = curl_slist_append(headerList_, "Expect:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
}

void Transfer::configureProxy(bool secure) {
  const auto& proxies = session_->configuration().connectionProxyDictionary();
  std::string proxy;
  if (secure) {
    const std::string host = textFrom(proxies, kCFStreamPropertyHTTPSProxyHost);
    if (!host.empty()) {
      proxy = proxyURL(host, numberFrom(proxies, kCFStreamPropertyHTTPSProxyPort).value_or(443));
    }
  } else if (numberFrom(proxies, kCFNetworkProxiesHTTPEnable).value_or(0) != 0) {
    const std::string host = textFrom(proxies, kCFNetworkProxiesHTTPProxy);
    if (!host.empty()) {
      proxy = proxyURL(host, numberFrom(proxies, kCFNetworkProxiesHTTPPort).value_or(80));
    }
  }
  // Both always set, so the environment's proxy variables never apply.
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, secure && !proxy.empty() ? 1L : 0L);
}

bool Transfer::openTemporaryFile() {
  if (resumption_ && (file_ = resumption_->reopenPartialFile()) >= 0) {
    filePath_ = resumption_->partialFile();
    written_ = resumption_->offset();
    return true;
  }
  std::error_code error;
  std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error)
    directory = "/tmp";
  std::string pattern = (directory / "ostrel-download-XXXXXX").string();
  file_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (file_ < 0) {
    const int failure = errno;
    ownError_ = Error::url(URLError::cannotCreateFile, failingURL(), NSPOSIXErrorDomain, failure,
                           std::strerror(failure));
    return false;
  }
  filePath_ = pattern;
  return true;
}

size_t Transfer::onHeader(char* buffer, size_t size, size_t count, void* self) {
  static_cast<Transfer*>(self)->headerLine(std::string_view(buffer, size * count));
  return size * count;
}

void Transfer::headerLine(std::string_view line) {
  lastActivity_ = Clock::now();
  // Before the request of this hop went out: a proxy's answer to CONNECT. After the final head:
  // trailers.
  if (!requestSent_ || haveResponse_)
    return;
  const auto end = head_.take(line);
  if (end == ResponseHead::End::redirect || end == ResponseHead::End::final)
    cookies_.accept(head_.fields(), currentURL());
  if (end == ResponseHead::End::redirect) {
    // curl follows it; the next hop's head comes after its own request.
    requestSent_ = false;
  } else if (end == ResponseHead::End::final) {
    endOfHead();
  }
}

void Transfer::endOfHead() {
  HeaderFields fields = head_.mergedFields();
  const std::string* codings = findField(fields, "Content-Encoding");
  decoder_ = codings ? ContentDecoder::forContentEncoding(*codings) : nullptr;
  // A stated length counts encoded bytes: unknown for a body that is decoded.
  const int64_t length = decoder_ ? -1 : head_.statedLength();
  publishResponse(
      std::make_shared<HTTPURLResponse>(responseURL(), head_.status(), std::move(fields), length),
      length);
}

void Transfer::ensureResponse() {
  if (haveResponse_)
    return;
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  publishResponse(std::make_shared<URLResponse>(responseURL(), length), length);
}

URL Transfer::responseURL() const {
  return URL::parse(currentURL()).value_or(core_.request().url());
}

void Transfer::publishResponse(std::shared_ptr<const URLResponse> response,
                               int64_t expectedLength) {
  haveResponse_ = true;
  expectedLength_ = expectedLength;
  // A download that went on by itself keeps the response of its first attempt.
  if (!resumption_ || !core_.response())
    core_.setResponse(response);
  if (kind_ == TaskKind::download) {
    if (resumption_)
      continueOrStartOver();
    return;
  }
  awaitingDisposition_ = true;
  auto self = shared_from_this();
  auto reply = std::make_shared<DispositionReply>([self](ResponseDisposition disposition) {
    self->loop_.post([self, disposition] { self->onDisposition(disposition); });
  });
  auto dataTask = std::static_pointer_cast<URLSessionDataTask>(task_);
  session_->deliver([dataTask, response, reply](URLSessionDelegate& delegate,
                                                const std::shared_ptr<URLSession>& session) {
    delegate.didReceiveResponse(
        session, dataTask, response,
        [reply](ResponseDisposition disposition) { reply->answer(disposition); });
  });
}

void Transfer::onDisposition(ResponseDisposition disposition) {
  if (finished_ || !awaitingDisposition_)
    return;
  awaitingDisposition_ = false;
  if (disposition != ResponseDisposition::allow) {
    abort(Error::url(URLError::cancelled, failingURL(), "", 0, ""), false);
    return;
  }
  lastActivity_ = Clock::now();
  deliverPending();
  armDeadline();
  resumeIfCaughtUp();
  finishIfDrained();
}

size_t Transfer::onWrite(char* buffer, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->acceptBody(buffer, size * count);
}

size_t Transfer::acceptBody(const char* data, size_t size) {
  lastActivity_ = Clock::now();
  ensureResponse();
  // Encoded input is taken only while the decoder's output has room; plain body is taken while
  // the window holds all of it.
  const bool full =
      decoder_ ? decoderBlocked_ : pending_.size() + undelivered_ + size > kMaxUndelivered;
  if (mayPause() && full) {
    paused_ = true;
    waitForDrain();
    return CURL_WRITEFUNC_PAUSE;
  }
  // As bytes of the same type, so that the copy is one memmove.
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  received_ += static_cast<int64_t>(size);
  if (!decoder_)
    return takeBody(bytes, size) ? size : 0;  // 0 ends the transfer; ownError_ says why
  const auto consumed = decodeBody({bytes, size});
  if (!consumed)
    return 0;
  heldInput_.assign(bytes + *consumed, bytes + size);
  if (decoderBlocked_)
    waitForDrain();
  return size;
}

// Hands body on to the delegate's chunks, or to what a download writes to its file; false when
// that write failed (ownError_ says why).
bool Transfer::takeBody(const uint8_t* bytes, size_t size) {
  if (kind_ == TaskKind::data && !awaitingDisposition_) {
    appendInChunks(bytes, size);
  } else {
    pending_.insert(pending_.end(), bytes, bytes + size);
    if (kind_ == TaskKind::download && pending_.size() >= kMaxChunk && !writePendingToFile())
      return false;
  }
  if (!dirty_) {
    dirty_ = true;
    loop_.markDirty(*this);
  }
  return true;
}

// How much more decoded body the window has room for; downloads and file URLs have no window.
size_t Transfer::roomForDecoded() const {
  if (!mayPause())
    return kDecodeStep;
  const size_t held = pending_.size() + undelivered_;
  return held >= kMaxUndelivered ? 0 : std::min(kDecodeStep, kMaxUndelivered - held);
}

// Decodes `input` as far as the window has room and takes what comes out. Returns how much of
// the input was used (all of it unless decoderBlocked_), or nothing when the body cannot be
// decoded (ownError_ says why).
std::optional<size_t> Transfer::decodeBody(std::span<const uint8_t> input) {
  thread_local std::vector<uint8_t> scratch(kDecodeStep);
  size_t consumed = 0;
  decoderBlocked_ = false;
  for (;;) {
    const size_t room = roomForDecoded();
    if (room == 0) {
      decoderBlocked_ = true;
      return consumed;
    }
    const auto progress = decoder_->decode(input.subspan(consumed), {scratch.data(), room});
    consumed += progress.consumed;
    // What was decoded before a failure is body all the same.
    if (progress.produced > 0 && !takeBody(scratch.data(), progress.produced))
      return std::nullopt;
    if (progress.failure) {
      ownError_ = decodingError(*progress.failure);
      return std::nullopt;
    }
    if (progress.produced < room)
      return consumed;  // the decoder wants more input: it has used all it was given
  }
}

bool Transfer::decodeHeldInput() {
  const auto consumed = decodeBody(heldInput_);
  if (!consumed)
    return false;
  heldInput_.erase(heldInput_.begin(), heldInput_.begin() + static_cast<std::ptrdiff_t>(*consumed));
  return true;
}

Error Transfer::decodingError(const ContentDecoder::Failure& failure) const {
  return Error::url(URLError::cannotDecodeRawData, failingURL(), failure.domain, failure.code,
                    failure.reason);
}

// A file:// transfer cannot be paused: curl reads the whole file in one go.
bool Transfer::mayPause() const {
  return kind_ == TaskKind::data && !fileScheme_;
}

void Transfer::flush() {
  dirty_ = false;
  if (finished_)
    return;
  if (kind_ == TaskKind::data) {
    if (!awaitingDisposition_)
      deliverPending();
  } else if (!writePendingToFile()) {
    abort(*ownError_, false);
  }
}

// Fills the chunk being built up to kMaxChunk and hands it over whole before starting the next,
// so that the body is copied once, out of curl's buffer, and each chunk is moved, never split.
void Transfer::appendInChunks(const uint8_t* bytes, size_t size) {
  while (size > 0) {
    if (pending_.size() >= kMaxChunk)
      deliverChunk();
    const size_t take = std::min(size, kMaxChunk - pending_.size());
    pending_.insert(pending_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
  }
  if (pending_.size() >= kMaxChunk)
    deliverChunk();
}

void Transfer::deliverPending() {
  while (!pending_.empty())
    deliverChunk();
}

void Transfer::deliverChunk() {
  std::vector<uint8_t> chunk;
  if (pending_.size() <= kMaxChunk) {
    chunk.swap(pending_);
    pending_.reserve(kMaxChunk);
  } else {
    const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(kMaxChunk);
    chunk.assign(pending_.begin(), end);
    pending_.erase(pending_.begin(), end);
  }
  const size_t size = chunk.size();
  notePeak(undelivered_ += size);
  auto self = shared_from_this();
  auto dataTask = std::static_pointer_cast<URLSessionDataTask>(task_);
  session_->deliver(
      [self, dataTask, size, chunk = std::move(chunk)](
          URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) mutable {
        delegate.didReceiveData(session, dataTask, std::move(chunk));
        self->delivered(size);
      });
}

bool Transfer::writePendingToFile() {
  if (pending_.empty())
    return true;
  if (file_ < 0)
    return false;  // the file could not be started over; ownError_ says why
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t written = write(file_, pending_.data() + done, pending_.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0) {
      const int failure = errno;
      ownError_ = Error::url(URLError::cannotWriteToFile, failingURL(), NSPOSIXErrorDomain, failure,
                             std::strerror(failure));
      return false;
    }
    done += static_cast<size_t>(written);
  }
  written_ += static_cast<int64_t>(done);
  pending_.clear();
  auto downloadTask = std::static_pointer_cast<URLSessionDownloadTask>(task_);
  session_->deliver([downloadTask, bytes = static_cast<int64_t>(done), total = written_,
                     expected = expectedLength_](URLSessionDelegate& delegate,
                                                 const std::shared_ptr<URLSession>& session) {
    delegate.didWriteData(session, downloadTask, bytes, total, expected);
  });
  return true;
}

// Delegate queue: a chunk has been handed over.
void Transfer::delivered(size_t bytes) {
  const size_t left = undelivered_ -= bytes;
  if (left <= kResumeBelow && waitingForDrain_.exchange(false)) {
    auto self = shared_from_this();
    loop_.post([self] { self->resumeIfCaughtUp(); });
  }
}

// Asks the delegate side for a resume command once it has caught up, or posts one at once when
// it caught up before the request was seen.
void Transfer::waitForDrain() {
  waitingForDrain_ = true;
  if (undelivered_ <= kResumeBelow && waitingForDrain_.exchange(false)) {
    auto self = shared_from_this();
    loop_.post([self] { self->resumeIfCaughtUp(); });
  }
}

void Transfer::resumeIfCaughtUp() {
  if (finished_ || awaitingDisposition_ || (!paused_ && !decoderBlocked_))
    return;
  if (undelivered_ > kResumeBelow) {
    waitForDrain();
    return;
  }
  lastActivity_ = Clock::now();
  if (decoderBlocked_) {
    if (!decodeHeldInput()) {
      abort(*ownError_, true);
      return;
    }
    if (decoderBlocked_) {
      waitForDrain();
      return;
    }
  }
  armDeadline();
  if (!paused_) {
    finishIfDrained();
    return;
  }
  paused_ = false;
  // May hand buffered body to acceptBody at once, which may pause again.
  curl_easy_pause(easy_, CURLPAUSE_CONT);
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
  curl_easy_setopt(easy_, CURLOPT_COOKIE, field ? field->c_str() : nullptr);
}

CURLcode Transfer::onSslContext(CURL* /*easy*/, void* sslContext, void* /*self*/) {
  SSL_CTX_set_client_cert_cb(static_cast<SSL_CTX*>(sslContext), &noteClientCertificateRequest);
  return CURLE_OK;
}

int Transfer::checkTrust() {
  requestSent_ = true;
  head_.reset();
  lastActivity_ = Clock::now();
  const URLParts parts = partsOf(currentURL().c_str());
  if (parts.scheme != "https")
    return CURL_PREREQFUNC_OK;
  curl_tlssessioninfo* info = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &info);
  if (!info || info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    ownError_ = Error::url(URLError::secureConnectionFailed, failingURL(), kTransportDomain,
                           CURLE_SSL_CONNECT_ERROR, "no TLS connection to evaluate");
    return CURL_PREREQFUNC_ABORT;
  }
  SSL* ssl = static_cast<SSL*>(info->internals);
  if (askServerTrust(ssl, parts.host, parts.port) == Verdict::refuse) {
    return CURL_PREREQFUNC_ABORT;
  }
  if (SSL_get_ex_data(ssl, clientCertificateIndex()) &&
      askClientCertificate(parts.host, parts.port) == Verdict::refuse) {
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

Transfer::Verdict Transfer::askServerTrust(ssl_st* ssl, const std::string& host, int port) {
  auto trust = std::make_shared<const ServerTrust>(peerChain(ssl), host);
  auto answer = ask(AuthenticationChallenge(
      ProtectionSpace(host, port, NSURLAuthenticationMethodServerTrust, trust)));
  if (!answer)
    return Verdict::refuse;
  const auto& [disposition, credential] = *answer;
  if (disposition == AuthChallengeDisposition::cancelAuthenticationChallenge) {
    ownError_ = Error::url(URLError::cancelled, failingURL(), "", 0, "");
    return Verdict::refuse;
  }
  if (disposition == AuthChallengeDisposition::useCredential && credential &&
      credential->serverTrust() &&
      credential->serverTrust()->certificateChain() == trust->certificateChain()) {
    return Verdict::proceed;
  }
  // Default handling, a rejected protection space, or a credential that is not for this trust.
  const auto failure = evaluate(*trust);
  if (!failure)
    return Verdict::proceed;
  const Error& reason = failure->underlyingError() ? *failure->underlyingError() : *failure;
  ownError_ = Error::url(failure->code(), failingURL(), reason.domain(), reason.code(),
                         reason.localizedDescription());
  return Verdict::refuse;
}

Transfer::Verdict Transfer::askClientCertificate(const std::string& host, int port) {
  auto answer = ask(AuthenticationChallenge(
      ProtectionSpace(host, port, NSURLAuthenticationMethodClientCertificate, nullptr)));
  if (!answer)
    return Verdict::refuse;
  if (answer->first == AuthChallengeDisposition::cancelAuthenticationChallenge) {
    ownError_ = Error::url(URLError::cancelled, failingURL(), "", 0, "");
    return Verdict::refuse;
  }
  // Every other answer goes on without a certificate: there is none to send.
  return Verdict::proceed;
}

std::optional<Transfer::ChallengeWait::Answer> Transfer::ask(AuthenticationChallenge challenge) {
  auto wait = std::make_shared<ChallengeWait>();
  {
    std::lock_guard lock(challengeMutex_);
    challenge_ = wait;
  }
  if (cancelled_)
    wait->interrupt();
  auto reply = std::make_shared<ChallengeReply>(
      [wait](AuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential) {
        wait->give(disposition, std::move(credential));
      });
  session_->deliver([challenge = std::move(challenge), reply = std::move(reply)](
                        URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
    delegate.didReceiveChallenge(
        session, challenge,
        [reply](AuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential) {
          reply->answer(disposition, std::move(credential));
        });
  });
  // The one place where the loop waits for a delegate; bounded by the task's idle limit.
  const auto limit = idleLimit_.value_or(std::chrono::seconds(60));
  bool answered = false;
  {
    std::unique_lock lock(wait->mutex);
    answered =
        wait->changed.wait_for(lock, limit, [&] { return wait->answer || wait->interrupted; });
    answered = answered && !wait->interrupted;
  }
  {
    std::lock_guard lock(challengeMutex_);
    challenge_.reset();
  }
  if (!answered) {
    ownError_ =
        cancelled_ ? Error::url(URLError::cancelled, failingURL(), "", 0, "") : timeoutError();
    return std::nullopt;
  }
  return wait->answer;
}

void Transfer::armDeadline() {
  const auto next = nextDeadline();
  if (!next || (scheduled_ && *scheduled_ <= *next))
    return;
  scheduled_ = next;
  loop_.scheduleDeadline(*this, *next);
}

std::optional<Clock::time_point> Transfer::nextDeadline() const {
  std::optional<Clock::time_point> next = resourceDeadline_;
  // A transfer paused by us is not idle.
  if (idleLimit_ && !paused_ && !decoderBlocked_ && !awaitingDisposition_) {
    const auto idle = lastActivity_ + *idleLimit_;
    if (!next || idle < *next)
      next = idle;
  }
  return next;
}

void Transfer::onDeadline(Clock::time_point scheduled, Clock::time_point now) {
  if (finished_ || scheduled_ != scheduled)
    return;  // superseded by an earlier one
  scheduled_.reset();
  const auto next = nextDeadline();
  if (next && *next <= now) {
    abort(timeoutError(), true);
    return;
  }
  armDeadline();
}

Error Transfer::timeoutError() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  curl_off_t connected = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
  std::string reason;
  if (connected == 0 && !requestSent_) {
    reason = "Connection timed out after " + std::to_string(elapsed) + " milliseconds";
  } else if (expectedLength_ >= 0) {
    reason = "Operation timed out after " + std::to_string(elapsed) + " milliseconds with " +
             std::to_string(received_) + " out of " + std::to_string(expectedLength_) +
             " bytes received";
  } else {
    reason = "Operation timed out after " + std::to_string(elapsed) + " milliseconds with " +
             std::to_string(received_) + " bytes received";
  }
  return Error::url(URLError::timedOut, failingURL(), kTransportDomain, CURLE_OPERATION_TIMEDOUT,
                    reason);
}

void Transfer::onDone(CURLcode result) {
  leaveMulti();
  std::optional<Error> error;
  if (result != CURLE_OK) {
    error = ownError_ ? *ownError_ : errorFor(result);
  } else {
    ensureResponse();
  }
  endResult_ = std::move(error);
  finishIfDrained();
}

// Completes a transfer curl has ended once nothing waits for the delegate: the body that came
// with the head is the delegate's once it allows the response, and a decoder stopped by the
// window decodes the rest as the delegate takes the body.
void Transfer::finishIfDrained() {
  if (finished_ || !endResult_ || awaitingDisposition_)
    return;
  std::optional<Error> error = *endResult_;
  if (!error && decoder_) {
    if (decoderBlocked_)
      return;
    if (auto failure = decoder_->finish())
      error = decodingError(*failure);
  }
  complete(std::move(error), true);
}

void Transfer::onLoopFailure(const LoopFailure& failure) {
  abort(Error::url(kUnknownError, failingURL(), failure.domain, failure.code,
                   failure.call + " failed: " + failure.reason),
        false);
}

void Transfer::leaveMulti() {
  if (inMulti_) {
    inMulti_ = false;
    loop_.remove(*this);
  }
}

void Transfer::abort(Error error, bool deliverPending) {
  if (finished_)
    return;
  leaveMulti();
  complete(std::move(error), deliverPending);
}

void Transfer::complete(std::optional<Error> error, bool deliverPendingBody) {
  if (finished_)
    return;
  finished_ = true;
  std::optional<std::string> partialFile;
  if (kind_ == TaskKind::data) {
    if (deliverPendingBody && !awaitingDisposition_)
      deliverPending();
  } else {
    if (!error && !writePendingToFile())
      error = ownError_;
    if (error) {
      partialFile = releasePartialFile();
    } else {
      finishDownload();
    }
  }
  pending_.clear();
  decoder_.reset();
  heldInput_ = {};
  leaveMulti();
  releaseHandle();
  if (partialFile) {
    core_.endDownloadAttempt(task_, std::move(*error), written_, std::move(*partialFile));
  } else {
    core_.finish(task_, std::move(error));
  }
  // The task and session may go once their callbacks are done; nothing here needs them again.
  task_.reset();
  session_.reset();
}

// The head of a download's attempt: the file goes on at its offset or starts over, and an attempt
// that asked for the rest tells the delegate where it goes on.
void Transfer::continueOrStartOver() {
  const auto outcome = resumption_->onResponse(head_.status(), head_.fields());
  if (outcome.startsOver && written_ > 0) {
    if (ftruncate(file_, 0) != 0 || lseek(file_, 0, SEEK_SET) != 0) {
      const int failure = errno;
      ownError_ = Error::url(URLError::cannotWriteToFile, failingURL(), NSPOSIXErrorDomain, failure,
                             std::strerror(failure));
      close(file_);
      file_ = -1;  // the next write fails with ownError_
    }
    written_ = 0;
  }
  expectedLength_ = resumption_->expectedTotal();
  if (!outcome.resumedAt)
    return;
  auto downloadTask = std::static_pointer_cast<URLSessionDownloadTask>(task_);
  session_->deliver([downloadTask, offset = *outcome.resumedAt, total = expectedLength_](
                        URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
    delegate.didResumeAtOffset(session, downloadTask, offset, total);
  });
}

// A failed download's file goes to the task, which decides whether it goes on. What arrived
// before the failure is written first, so that the file holds every byte reported.
std::string Transfer::releasePartialFile() {
  writePendingToFile();
  if (file_ >= 0) {
    close(file_);
    file_ = -1;
  }
  return std::exchange(filePath_, {});
}

void Transfer::finishDownload() {
  if (file_ >= 0) {
    close(file_);
    file_ = -1;
  }
  if (filePath_.empty())
    return;
  auto downloadTask = std::static_pointer_cast<URLSessionDownloadTask>(task_);
  session_->deliver([downloadTask, path = filePath_, location = URL::fileURLWithPath(filePath_)](
                        URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
    delegate.didFinishDownloadingToURL(session, downloadTask, location);
    unlink(path.c_str());  // gone once the delegate has had its chance to move it
  });
}

std::string Transfer::currentURL() const {
  long redirects = 0;
  if (easy_)
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
  const char* effective = nullptr;
  if (redirects > 0)
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
  return effective ? std::string(effective) : core_.request().url().absoluteString();
}

std::string Transfer::failingURL() const {
  return currentURL();
}

Error Transfer::errorFor(CURLcode result) const {
  const std::string reason = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(result);
  return Error::url(platformCode(result), failingURL(), kTransportDomain, result, reason);
}

}  // namespace net::detail
