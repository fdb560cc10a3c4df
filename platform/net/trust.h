#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/net/error.h>

namespace ostrel::net {

// The domain of the OpenSSL reason under a trust failure (code: the X509_V_ERR value).
inline constexpr const char* OpenSSLErrorDomain = "OpenSSLErrorDomain";

// A peer's certificate chain (DER, leaf first) and the host name or IP address the connection
// was made to. Immutable once made; shared between the I/O thread and the delegate queue. The
// transfers of one connection share one, so that what `evaluate` derives from the chain to find
// its kept result is worked out once, as the trust is made.
class ServerTrust {
 public:
  ServerTrust(std::vector<std::vector<unsigned char>> chain, std::string host);

  const std::vector<std::vector<unsigned char>>& certificateChain() const { return chain_; }
  const std::string& host() const { return host_; }

 private:
  friend std::optional<Error> evaluate(const ServerTrust& trust);

  std::vector<std::vector<unsigned char>> chain_;
  std::string host_;
  std::string cacheKey_;  // what evaluate's kept results are found by
};

// The platform's trust evaluation: the chain must lead to a trusted anchor (the system's anchors
// as OpenSSL finds them, plus those added to the TrustStore), every certificate must be within
// its validity dates, and the leaf must match the host name or IP address (a bracketed IPv6
// literal is accepted), under the TLS server policy. Returns nullopt when the trust passes, or
// the reason it does not: code -1202 for a chain that is untrusted, expired or for another host,
// -1200 for an empty or malformed chain, each with OpenSSL's reason as the underlying error. The
// error carries no failing URL; the task that reports it adds one.
// A pass is remembered for that chain and host until a certificate of the verified chain runs out
// or the anchors change (a bounded cache), so a chain is evaluated once, not before every request;
// a failure is never remembered.
// Thread-safe; it does no I/O beyond reading the anchors once (the system's bundle only when a
// chain fails without it).
std::optional<Error> evaluate(const ServerTrust& trust);

// The process-wide set of extra trusted anchors. Thread-safe; additions apply to evaluations and
// connections that start afterwards.
class TrustStore {
 public:
  // Adds every certificate of a PEM text. Returns false (adding nothing) when it holds none or
  // does not parse.
  static bool addAnchorsPEM(const std::string& pem);
  // Adds every certificate of a PEM file; false when it cannot be read or holds none.
  static bool addAnchorsFromFile(const std::string& path);
  // The anchors added so far, as one PEM text (empty when none).
  static std::string anchorsPEM();
  // Turns verification off for the rest of the process: from now on `evaluate` passes every
  // server's trust, whatever its chain, dates and host name. For a command-line tool's
  // --insecure, which the user asks for by name; there is no way back.
  static void acceptAnyServer();
};

// An answer to an authentication challenge. Only credentials made from a server trust exist.
class URLCredential {
 public:
  // A credential that accepts `trust` (initWithTrust:).
  static std::shared_ptr<URLCredential> forTrust(std::shared_ptr<const ServerTrust> trust);

  const std::shared_ptr<const ServerTrust>& serverTrust() const { return trust_; }

 private:
  explicit URLCredential(std::shared_ptr<const ServerTrust> trust) : trust_(std::move(trust)) {}
  std::shared_ptr<const ServerTrust> trust_;
};

inline constexpr const char* NSURLAuthenticationMethodServerTrust =
    "NSURLAuthenticationMethodServerTrust";
inline constexpr const char* NSURLAuthenticationMethodClientCertificate =
    "NSURLAuthenticationMethodClientCertificate";

// What a challenge is about: host, port, method, and the server trust when the challenge is
// about the server's certificate chain (absent otherwise).
class ProtectionSpace {
 public:
  ProtectionSpace(std::string host, int port, std::string authenticationMethod,
                  std::shared_ptr<const ServerTrust> serverTrust);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& authenticationMethod() const { return authenticationMethod_; }
  const std::shared_ptr<const ServerTrust>& serverTrust() const { return serverTrust_; }

 private:
  std::string host_;
  int port_;
  std::string authenticationMethod_;
  std::shared_ptr<const ServerTrust> serverTrust_;
};

// A session-level authentication challenge.
class AuthenticationChallenge {
 public:
  explicit AuthenticationChallenge(ProtectionSpace space) : protectionSpace_(std::move(space)) {}
  const ProtectionSpace& protectionSpace() const { return protectionSpace_; }

 private:
  ProtectionSpace protectionSpace_;
};

// How a challenge is answered.
enum class AuthChallengeDisposition : int {
  useCredential = 0,
  performDefaultHandling = 1,
  cancelAuthenticationChallenge = 2,
  rejectProtectionSpace = 3,
};

}  // namespace ostrel::net