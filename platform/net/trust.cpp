#include <ostrel/net/trust.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <ostrel/net/transfer/trust_cache.h>

namespace ostrel::net {

namespace {

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using StackPtr = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

void freeCertificateStack(STACK_OF(X509) * stack) {
  sk_X509_pop_free(stack, X509_free);
}

// The anchors evaluations trust: the system's, as OpenSSL finds them (SSL_CERT_FILE and
// SSL_CERT_DIR apply), plus those added through TrustStore. X509_STORE locks its own lookups and
// additions; `mutex` guards the record of what was added and its generation, which counts the
// additions that changed the set.
//
// The store has OpenSSL's default lookups in their usual order (the file, the hashed directory,
// the directory as a store), but the default file, a bundle of every system anchor that takes
// tens of milliseconds to parse, is read only when an evaluation fails without it: most chains
// lead to an anchor the directory finds by its name, or to one added through TrustStore. A chain
// refused without the file is evaluated again with it, so the answer is the one the whole set
// gives.
struct Anchors {
  X509_STORE* store = X509_STORE_new();
  X509_LOOKUP* systemFile = nullptr;
  std::atomic<bool> systemFileRead{false};
  std::mutex systemFileMutex;
  std::mutex mutex;
  std::set<std::string> addedDER;
  std::string addedPEM;
  std::uint64_t generation = 0;
};

// Made on first use and never destroyed: I/O threads may still evaluate while the process exits.
Anchors& anchors() {
  static Anchors* instance = [] {
    auto* made = new Anchors;
    made->systemFile = X509_STORE_add_lookup(made->store, X509_LOOKUP_file());
    X509_LOOKUP_add_dir(X509_STORE_add_lookup(made->store, X509_LOOKUP_hash_dir()), nullptr,
                        X509_FILETYPE_DEFAULT);
    X509_LOOKUP_add_store(X509_STORE_add_lookup(made->store, X509_LOOKUP_store()), nullptr);
    ERR_clear_error();
    return made;
  }();
  return *instance;
}

// Reads the system's bundle of anchors into the store, once; false when it had been read before.
bool readSystemAnchorFile() {
  Anchors& all = anchors();
  if (all.systemFileRead.load(std::memory_order_acquire))
    return false;
  std::lock_guard lock(all.systemFileMutex);
  if (all.systemFileRead.load(std::memory_order_relaxed))
    return false;
  if (all.systemFile)
    X509_LOOKUP_load_file(all.systemFile, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();
  all.systemFileRead.store(true, std::memory_order_release);
  return true;
}

std::string openSSLReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return fallback;
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

Error untrusted(const std::string& host, int verifyError, const std::string& reason) {
  return Error(NSURLErrorDomain, URLError::serverCertificateUntrusted,
               "The certificate for this server is invalid. You might be connecting to a server "
               "that is pretending to be \u201c" +
                   host + "\u201d which could put your confidential information at risk.",
               {}, std::make_shared<const Error>(OpenSSLErrorDomain, verifyError, reason));
}

Error secureConnectionFailed(long reasonCode, const std::string& reason) {
  return Error(NSURLErrorDomain, URLError::secureConnectionFailed,
               Error::urlErrorMessage(URLError::secureConnectionFailed), {},
               std::make_shared<const Error>(OpenSSLErrorDomain, reasonCode, reason));
}

CertPtr parseDER(const std::vector<unsigned char>& der) {
  const unsigned char* cursor = der.data();
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (cert != nullptr && cursor != der.data() + der.size()) {
    X509_free(cert);
    cert = nullptr;
  }
  return CertPtr(cert, X509_free);
}

bool isIPLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Host names may come bracketed from a URL ("[::1]"); the certificate holds the bare address.
std::string bareHost(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool expectHost(X509_VERIFY_PARAM* param, const std::string& host) {
  if (isIPLiteral(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

std::uint64_t anchorsGeneration() {
  Anchors& all = anchors();
  std::lock_guard lock(all.mutex);
  return all.generation;
}

// The end of the validity of every certificate of a verified chain, its anchor included.
std::optional<detail::TrustCache::Clock::time_point> chainValidUntil(X509_STORE_CTX* context) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  if (!chain || sk_X509_num(chain) == 0)
    return std::nullopt;
  long soonest = 0;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(sk_X509_value(chain, i))) != 1)
      return std::nullopt;
    const long left = static_cast<long>(days) * 86400 + seconds;
    if (i == 0 || left < soonest)
      soonest = left;
  }
  return detail::TrustCache::Clock::now() + std::chrono::seconds(soonest);
}

// Chain to an anchor, dates and host, under the TLS server policy. On success, `validUntil` is
// when the first certificate of the verified chain runs out, when that can be read.
std::optional<Error> verifyChain(X509* leaf, STACK_OF(X509) * intermediates,
                                 const std::string& host,
                                 std::optional<detail::TrustCache::Clock::time_point>& validUntil) {
  if (host.empty()) {
    return untrusted(host, X509_V_ERR_HOSTNAME_MISMATCH,
                     "no host name to check the certificate against");
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  if (!context || X509_STORE_CTX_init(context.get(), anchors().store, leaf, intermediates) != 1 ||
      X509_STORE_CTX_set_default(context.get(), "ssl_server") != 1 ||
      !expectHost(X509_STORE_CTX_get0_param(context.get()), host)) {
    return secureConnectionFailed(0, openSSLReason("the trust evaluation could not be set up"));
  }
  if (X509_verify_cert(context.get()) == 1) {
    validUntil = chainValidUntil(context.get());
    return std::nullopt;
  }
  int verifyError = X509_STORE_CTX_get_error(context.get());
  ERR_clear_error();
  return untrusted(host, verifyError, X509_verify_cert_error_string(verifyError));
}

// Every certificate of a PEM text, or nothing when it holds none or a block does not parse.
std::vector<CertPtr> parsePEM(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::vector<CertPtr> certificates;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(cert, X509_free);
  }
  unsigned long last = ERR_peek_last_error();
  bool endOfText = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!endOfText) {
    certificates.clear();
  }
  return certificates;
}

std::string toDER(X509* cert) {
  int size = i2d_X509(cert, nullptr);
  std::string der(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &cursor);
  return der;
}

std::string toPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::atomic<bool> anyServerAccepted{false};

// The evaluation itself, every time.
std::optional<Error> evaluateChain(
    const ServerTrust& trust, std::optional<detail::TrustCache::Clock::time_point>& validUntil) {
  const auto& chain = trust.certificateChain();
  if (chain.empty()) {
    return secureConnectionFailed(0, "the server sent no certificate");
  }
  CertPtr leaf = parseDER(chain.front());
  if (!leaf) {
    return secureConnectionFailed(0, openSSLReason("the server's certificate does not parse"));
  }
  StackPtr intermediates(sk_X509_new_null(), freeCertificateStack);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    CertPtr cert = parseDER(chain[i]);
    if (!cert) {
      return secureConnectionFailed(0, openSSLReason("a certificate of the chain does not parse"));
    }
    sk_X509_push(intermediates.get(), cert.release());
  }
  return verifyChain(leaf.get(), intermediates.get(), bareHost(trust.host()), validUntil);
}

}  // namespace

ServerTrust::ServerTrust(std::vector<std::vector<unsigned char>> chain, std::string host)
    : chain_(std::move(chain)),
      host_(std::move(host)),
      cacheKey_(detail::TrustCache::keyOf(*this)) {}

std::optional<Error> evaluate(const ServerTrust& trust) {
  if (anyServerAccepted.load(std::memory_order_acquire))
    return std::nullopt;
  auto& cache = detail::TrustCache::shared();
  const std::string& key = trust.cacheKey_;
  if (cache.accepts(key, detail::TrustCache::Clock::now()))
    return std::nullopt;
  const std::uint64_t generation = anchorsGeneration();
  std::optional<detail::TrustCache::Clock::time_point> validUntil;
  auto failure = evaluateChain(trust, validUntil);
  if (failure && readSystemAnchorFile())
    failure = evaluateChain(trust, validUntil);
  if (!failure && validUntil)
    cache.accept(key, generation, *validUntil);
  return failure;
}

bool TrustStore::addAnchorsPEM(const std::string& pem) {
  std::vector<CertPtr> certificates = parsePEM(pem);
  if (certificates.empty()) {
    return false;
  }
  Anchors& all = anchors();
  std::lock_guard lock(all.mutex);
  bool changed = false;
  for (const CertPtr& cert : certificates) {
    if (all.addedDER.insert(toDER(cert.get())).second) {
      X509_STORE_add_cert(all.store, cert.get());
      all.addedPEM += toPEM(cert.get());
      changed = true;
    }
  }
  if (changed)
    detail::TrustCache::shared().anchorsChanged(++all.generation);
  return true;
}

bool TrustStore::addAnchorsFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  return addAnchorsPEM(contents.str());
}

void TrustStore::acceptAnyServer() {
  anyServerAccepted.store(true, std::memory_order_release);
}

std::string TrustStore::anchorsPEM() {
  Anchors& all = anchors();
  std::lock_guard lock(all.mutex);
  return all.addedPEM;
}

std::shared_ptr<URLCredential> URLCredential::forTrust(std::shared_ptr<const ServerTrust> trust) {
  return std::shared_ptr<URLCredential>(new URLCredential(std::move(trust)));
}

ProtectionSpace::ProtectionSpace(std::string host, int port, std::string authenticationMethod,
                                 std::shared_ptr<const ServerTrust> serverTrust)
    : host_(std::move(host)),
      port_(port),
      authenticationMethod_(std::move(authenticationMethod)),
      serverTrust_(std::move(serverTrust)) {}

}  // namespace ostrel::net