#include <ostrel/net/transfer/trust_gate.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ostrel/net/transfer/easy_options.h>
#include <ostrel/net/trust.h>

namespace ostrel::net::detail {
namespace {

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

struct URLParts {
  std::string scheme;
  std::string host;
  int port = 0;
};

// Whether `url` is an https URL, from its scheme's letters alone. Every request passes the gate
// before it goes out, and a plain one is let through without its URL being parsed.
bool namesHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  return url.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char expected, char given) {
           return expected == std::tolower(static_cast<unsigned char>(given));
         });
}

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

// The trust a connection's peer showed, made once and shared by the requests that go out over
// the connection. Held in the SSL connection's data, with a reference to the leaf it was made
// from: a renegotiation that shows another chain brings another leaf, and the trust is made again.
struct ConnectionTrust {
  X509* leaf = nullptr;
  std::shared_ptr<const ServerTrust> trust;
};

void freeConnectionTrust(void* /*parent*/, void* data, CRYPTO_EX_DATA* /*all*/, int /*index*/,
                         long /*argument*/, void* /*pointer*/) {
  auto* known = static_cast<ConnectionTrust*>(data);
  if (!known)
    return;
  X509_free(known->leaf);
  delete known;
}

int connectionTrustIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeConnectionTrust);
  return index;
}

// The trust of `ssl`'s peer for `host`, and whether it was made just now (the connection is new,
// or shows a new chain).
std::pair<std::shared_ptr<const ServerTrust>, bool> connectionTrust(SSL* ssl,
                                                                    const std::string& host) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  auto* known = static_cast<ConnectionTrust*>(SSL_get_ex_data(ssl, connectionTrustIndex()));
  if (known && leaf && known->leaf == leaf && known->trust->host() == host)
    return {known->trust, false};
  auto trust = std::make_shared<const ServerTrust>(peerChain(ssl), host);
  if (leaf && X509_up_ref(leaf) == 1) {
    auto made = std::make_unique<ConnectionTrust>(ConnectionTrust{leaf, trust});
    if (SSL_set_ex_data(ssl, connectionTrustIndex(), made.get()) == 1) {
      made.release();
      freeConnectionTrust(nullptr, known, nullptr, 0, 0, nullptr);
    } else {
      X509_free(leaf);
    }
  }
  return {std::move(trust), true};
}

std::string originOf(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

bool negotiatedHttp2(SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  return length == 2 && protocol[0] == 'h' && protocol[1] == '2';
}

// The chain each origin ("host:port") showed last, on the connections of every loop, and whether
// that connection multiplexes. Noted on the loop threads, read wherever a transfer is about to
// start; it stays small (one entry an origin), and is emptied when it grows beyond kKnownOrigins.
class KnownChains {
 public:
  struct Known {
    std::shared_ptr<const ServerTrust> trust;
    bool multiplexes = false;
  };

  static KnownChains& shared() {
    static auto* const chains = new KnownChains();  // leaked: loops may note chains at exit
    return *chains;
  }

  void note(SSL* ssl, const std::shared_ptr<const ServerTrust>& trust, int port) {
    std::string origin = originOf(trust->host(), port);
    Known known{trust, negotiatedHttp2(ssl)};
    std::lock_guard lock(mutex_);
    if (chains_.size() >= kKnownOrigins && !chains_.contains(origin))
      chains_.clear();
    chains_[std::move(origin)] = std::move(known);
  }

  std::optional<Known> find(const std::string& host, int port) const {
    const std::string origin = originOf(host, port);
    std::lock_guard lock(mutex_);
    const auto known = chains_.find(origin);
    if (known == chains_.end())
      return std::nullopt;
    return known->second;
  }

 private:
  static constexpr std::size_t kKnownOrigins = 1024;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Known> chains_;
};

Error cancelledError(const std::string& url) {
  return Error::url(URLError::cancelled, url, "", 0, "");
}

}  // namespace

// A challenge the loop waits on. The first answer counts; `interrupt` ends the wait.
struct TrustGate::Wait {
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
  using Give = std::function<void(AuthChallengeDisposition, std::shared_ptr<URLCredential>)>;
  explicit ChallengeReply(Give give) : give_(std::move(give)) {}
  ~ChallengeReply() { give_(AuthChallengeDisposition::performDefaultHandling, nullptr); }
  void answer(AuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential) {
    give_(disposition, std::move(credential));
  }

 private:
  Give give_;
};

}  // namespace

void TrustGate::prepare(ssl_ctx_st* context) {
  SSL_CTX_set_client_cert_cb(context, &noteClientCertificateRequest);
}

void TrustGate::interrupt() {
  interrupted_ = true;
  std::lock_guard lock(mutex_);
  if (wait_)
    wait_->interrupt();
}

std::optional<Error> TrustGate::check(CURL* easy, const std::string& url,
                                      std::chrono::steady_clock::duration limit,
                                      const std::function<Error()>& timedOut) {
  if (!namesHttps(url))
    return std::nullopt;
  const URLParts parts = partsOf(url.c_str());
  if (parts.scheme != "https")
    return std::nullopt;
  limit_ = limit;
  timedOut_ = timedOut;
  curl_tlssessioninfo* info = nullptr;
  const CURLcode got = curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info);
  foundNoConnection_ =
      got != CURLE_OK || !info || info->backend != CURLSSLBACKEND_OPENSSL || !info->internals;
  if (foundNoConnection_) {
    return Error::url(URLError::secureConnectionFailed, url, kCurlDomain, CURLE_SSL_CONNECT_ERROR,
                      "no TLS connection to evaluate");
  }
  SSL* ssl = static_cast<SSL*>(info->internals);
  if (auto refusal = askServerTrust(ssl, url, parts.host, parts.port))
    return refusal;
  clientCertificateAsked_ = SSL_get_ex_data(ssl, clientCertificateIndex()) != nullptr;
  if (clientCertificateAsked_)
    return askClientCertificate(url, parts.host, parts.port);
  return std::nullopt;
}

bool TrustGate::isClientCertificateRefusal(CURLcode result, const std::string& reason) const {
  // OpenSSL's text for the TLS 1.3 alert (116).
  if (reason.find("alert certificate required") != std::string::npos)
    return true;
  // The alert may come while the request is still being written: the write then fails with a
  // reset, and the alert is never read.
  const bool connectionEnded = result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR ||
                               result == CURLE_GOT_NOTHING || result == CURLE_SSL_CONNECT_ERROR;
  return clientCertificateAsked_ && connectionEnded;
}

void TrustGate::askAhead(const std::string& url, Origins which) {
  if (askedAhead_ || !namesHttps(url))
    return;
  // Where the loop will run the challenge itself, asking off the loop would only wake a worker.
  if (which == Origins::multiplexing && session_->delegateQueue()->runsOnIdlePoster())
    return;
  const URLParts parts = partsOf(url.c_str());
  if (parts.scheme != "https")
    return;
  auto known = KnownChains::shared().find(parts.host, parts.port);
  if (!known || (which == Origins::multiplexing && !known->multiplexes))
    return;
  const Poster poster = which == Origins::all ? Poster::loopThread : Poster::anyThread;
  auto wait = pose(AuthenticationChallenge(ProtectionSpace(
                       parts.host, parts.port, NSURLAuthenticationMethodServerTrust, known->trust)),
                   poster);
  askedAhead_ = AskedAhead{std::move(known->trust), parts.port, std::move(wait)};
}

std::optional<std::shared_ptr<TrustGate::Wait>> TrustGate::takeAskedAhead(const ServerTrust& trust,
                                                                          int port) {
  auto asked = std::exchange(askedAhead_, std::nullopt);
  if (!asked || asked->port != port || asked->trust->host() != trust.host() ||
      asked->trust->certificateChain() != trust.certificateChain()) {
    return std::nullopt;
  }
  return asked->wait;
}

std::optional<Error> TrustGate::askServerTrust(ssl_st* ssl, const std::string& url,
                                               const std::string& host, int port) {
  auto [trust, made] = connectionTrust(ssl, host);
  if (made)
    KnownChains::shared().note(ssl, trust, port);
  const auto askedAhead = takeAskedAhead(*trust, port);
  auto answer = askedAhead ? await(*askedAhead)
                           : ask(AuthenticationChallenge(ProtectionSpace(
                                 host, port, NSURLAuthenticationMethodServerTrust, trust)));
  if (!answer)
    return unanswered(url);
  const auto& [disposition, credential] = *answer;
  if (disposition == AuthChallengeDisposition::cancelAuthenticationChallenge)
    return cancelledError(url);
  if (disposition == AuthChallengeDisposition::useCredential && credential &&
      credential->serverTrust() &&
      credential->serverTrust()->certificateChain() == trust->certificateChain()) {
    return std::nullopt;
  }
  // Default handling, a rejected protection space, or a credential that is not for this trust.
  const auto failure = evaluate(*trust);
  if (!failure)
    return std::nullopt;
  const Error& reason = failure->underlyingError() ? *failure->underlyingError() : *failure;
  return Error::url(failure->code(), url, reason.domain(), reason.code(),
                    reason.localizedDescription());
}

std::optional<Error> TrustGate::askClientCertificate(const std::string& url,
                                                     const std::string& host, int port) {
  auto answer = ask(AuthenticationChallenge(
      ProtectionSpace(host, port, NSURLAuthenticationMethodClientCertificate, nullptr)));
  if (!answer)
    return unanswered(url);
  if (answer->first == AuthChallengeDisposition::cancelAuthenticationChallenge)
    return cancelledError(url);
  // Every other answer goes on without a certificate: there is none to send.
  return std::nullopt;
}

Error TrustGate::unanswered(const std::string& url) const {
  return interrupted_ ? cancelledError(url) : timedOut_();
}

std::shared_ptr<TrustGate::Wait> TrustGate::pose(AuthenticationChallenge challenge, Poster poster) {
  auto wait = std::make_shared<Wait>();
  auto reply = std::make_shared<ChallengeReply>(
      [wait](AuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential) {
        wait->give(disposition, std::move(credential));
      });
  SessionImpl::Callback callback = [challenge = std::move(challenge), reply = std::move(reply)](
                                       URLSessionDelegate& delegate,
                                       const std::shared_ptr<URLSession>& session) {
    delegate.didReceiveChallenge(
        session, challenge,
        [reply](AuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential) {
          reply->answer(disposition, std::move(credential));
        });
  };
  if (poster == Poster::loopThread)
    session_->deliverOrRunHere(std::move(callback));
  else
    session_->deliver(std::move(callback));
  return wait;
}

std::optional<TrustGate::Answer> TrustGate::await(const std::shared_ptr<Wait>& wait) {
  {
    std::lock_guard lock(mutex_);
    wait_ = wait;
  }
  if (interrupted_)
    wait->interrupt();
  // Bounded by the task's idle limit.
  bool answered = false;
  {
    std::unique_lock lock(wait->mutex);
    answered =
        wait->changed.wait_for(lock, limit_, [&] { return wait->answer || wait->interrupted; });
    answered = answered && !wait->interrupted;
  }
  {
    std::lock_guard lock(mutex_);
    wait_.reset();
  }
  if (!answered)
    return std::nullopt;
  return wait->answer;
}

}  // namespace ostrel::net::detail