#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <ostrel/net/transfer/session_impl.h>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace ostrel::net::detail {

// The trust decision a task takes before each request goes out over TLS, on a fresh or a reused
// connection: the session delegate gets a server-trust challenge with the peer's chain (and a
// client-certificate challenge when the server asked for one), and the request goes out only
// once it has been accepted.
//
// Threads: `check` runs on the transfer's loop thread and waits there for the delegate's answer
// (the one place a loop waits for a delegate; the delegate queue never waits for a loop). A
// challenge posed on the loop thread runs there, as the delegate queue's own item, when that
// queue lets its posters run idle items (dispatch::SerialQueue::asyncOrRunHere): the loop would
// wait for the answer anyway, and so no worker is woken for it; a challenge posts no event.
// `interrupt` may be called from any thread, `askAhead` for multiplexing origins from the one that
// posts the transfer's start, before it. Holds the session to reach its delegate.
class TrustGate {
 public:
  explicit TrustGate(std::shared_ptr<SessionImpl> session) : session_(std::move(session)) {}
  TrustGate(const TrustGate&) = delete;
  TrustGate& operator=(const TrustGate&) = delete;

  // Makes connections made with `context` note a server's request for a client certificate.
  static void prepare(ssl_ctx_st* context);

  // When a connection of any loop to the origin of `url` showed a chain, the delegate is asked
  // about the chain shown last before the request needs it, so that a request going out over a
  // connection that shows it (one more HTTP/2 stream, or a kept HTTP/1.1 connection) finds the
  // answer ready (or being worked out beside the others) instead of holding the loop while the
  // delegate answers. The answer counts only for a first request that goes out over a connection
  // showing that very chain; any other is asked then, as always. Asks once; a later call does
  // nothing. For `multiplexing`, only when the origin's last connection multiplexes: a new stream
  // goes out at once on the loop, so it is asked before the transfer's start is posted, on the
  // thread that posts it, and the loop pays nothing for waking the delegate queue; not at all
  // when the delegate queue lets the loop run the challenge itself. For `all`, on the loop thread
  // as the transfer starts.
  enum class Origins { multiplexing, all };
  void askAhead(const std::string& url, Origins which);

  // Loop thread, before the request to `url` goes out on `easy`'s connection: nothing when it
  // may go out, otherwise the error that ends the task. A wait longer than `limit` ends it with
  // `timedOut()`.
  std::optional<Error> check(CURL* easy, const std::string& url,
                             std::chrono::steady_clock::duration limit,
                             const std::function<Error()>& timedOut);
  // Loop thread: whether the last check found no TLS connection to evaluate. libcurl 7.88 may put
  // a stream on a connection through a proxy tunnel that is still being set up (when another
  // connection is being opened beside a full one); such a stream has no TLS handle to check and
  // nothing to send through, but no request byte has gone out either.
  bool foundNoConnection() const { return foundNoConnection_; }
  // Loop thread: whether a transport failure (`result`, with curl's `reason`) before any response
  // head is the server refusing to go on without a client certificate: it asked for one on the
  // connection checked last, none was sent, and it ended the connection; or its alert says so.
  bool isClientCertificateRefusal(CURLcode result, const std::string& reason) const;
  // Any thread: the task is cancelled; a wait in progress or to come ends at once.
  void interrupt();

  void release() { session_.reset(); }

 private:
  struct Wait;
  using Answer = std::pair<AuthChallengeDisposition, std::shared_ptr<URLCredential>>;

  std::optional<Error> askServerTrust(ssl_st* ssl, const std::string& url, const std::string& host,
                                      int port);
  std::optional<Error> askClientCertificate(const std::string& url, const std::string& host,
                                            int port);
  // Where a challenge may run: on a worker always, or on the posting loop thread when the
  // delegate queue is idle and allows it.
  enum class Poster { anyThread, loopThread };
  // The delegate gets `challenge` on its queue; the answer comes to the returned wait.
  std::shared_ptr<Wait> pose(AuthenticationChallenge challenge, Poster poster);
  // Waits for the answer of `wait`, bounded by the task's idle limit; nothing when the wait ended
  // without one (cancelled, or too long).
  std::optional<Answer> await(const std::shared_ptr<Wait>& wait);
  // Loop thread.
  std::optional<Answer> ask(AuthenticationChallenge challenge) {
    return await(pose(std::move(challenge), Poster::loopThread));
  }
  // The answer to the challenge asked ahead for `trust`, when it was asked for that chain and
  // origin; it is used up either way.
  std::optional<std::shared_ptr<Wait>> takeAskedAhead(const ServerTrust& trust, int port);
  Error unanswered(const std::string& url) const;

  std::shared_ptr<SessionImpl> session_;
  std::chrono::steady_clock::duration limit_{};
  std::function<Error()> timedOut_;
  std::mutex mutex_;
  std::shared_ptr<Wait> wait_;
  std::atomic<bool> interrupted_{false};
  bool clientCertificateAsked_ = false;
  bool foundNoConnection_ = false;
  // The challenge asked as the transfer started, for this chain and port.
  struct AskedAhead {
    std::shared_ptr<const ServerTrust> trust;
    int port = 0;
    std::shared_ptr<Wait> wait;
  };
  std::optional<AskedAhead> askedAhead_;
};

}  // namespace ostrel::net::detail