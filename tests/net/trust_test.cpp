/*
 * Builds server trusts from generated test certificates and checks which chains pass, which are
 * refused and with what error, then how passed evaluations are kept and how added and system
 * anchors take part. Most tests go through trustFor and evaluate, whose empty optional means that
 * the chain is trusted. The anchors and the shared cache belong to the whole process and outlive a
 * test, so the order of calls matters where a test first shows a refusal and then adds an anchor.
 * Tests of the system's anchors run in child processes, because what OpenSSL's default paths hold
 * is read once.
 */
#include <ostrel/net/trust.h>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <ostrel/net/transfer/trust_cache.h>
#include <ostrel/testserver/certificates.h>

namespace ostrel::net {
namespace {

using fixtures::CertifiedKey;
using fixtures::TestCertificates;

// The order of the list is the order of the chain, so the leaf goes first and an intermediate
// after it. The pointers must not be null; an empty list gives a trust with no certificates.
ServerTrust trustFor(const std::vector<const CertifiedKey*>& chain, const std::string& host) {
  std::vector<std::vector<unsigned char>> der;
  for (const CertifiedKey* cert : chain) {
    der.push_back(cert->certificateDER);
  }
  return ServerTrust(std::move(der), host);
}

class TrustTest : public ::testing::Test {
 protected:
  // Runs once for each suite, and TrustEvaluationTest is a suite of its own that inherits it. In a
  // full run the same CA is therefore added more than once, so adding an anchor that is already
  // there has to count as success.
  static void SetUpTestSuite() {
    ASSERT_TRUE(TrustStore::addAnchorsFromFile(TestCertificates::get().ca.certificateFile));
  }
  const TestCertificates& certs = TestCertificates::get();
};

// The leaf is a pointer to member, so the table can name a certificate without touching the
// TestCertificates object; the test body resolves it against certs.
struct EvaluationCase {
  const char* label;
  const CertifiedKey TestCertificates::*leaf;
  bool withIntermediate;
  const char* host;
  const char* failure;  // OpenSSL's reason, or nullptr when the trust passes
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const EvaluationCase& c, std::ostream* out) {
  *out << c.label;
}

class TrustEvaluationTest : public TrustTest,
                            public ::testing::WithParamInterface<EvaluationCase> {};

TEST_P(TrustEvaluationTest, ChecksAnchorDatesAndHost) {
  const EvaluationCase& c = GetParam();
  std::vector<const CertifiedKey*> chain{&(certs.*c.leaf)};
  if (c.withIntermediate) {
    chain.push_back(&certs.intermediate);
  }
  std::optional<Error> error = evaluate(trustFor(chain, c.host));
  // The message is built only when the expectation fails, that is when there is an error, so the
  // empty optional of a passing case is never dereferenced.
  if (c.failure == nullptr) {
    EXPECT_FALSE(error) << error->description();
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), URLError::serverCertificateUntrusted);
  ASSERT_TRUE(error->underlyingError());
  // Every refusal in the table has the same outer code, so only the underlying reason shows that
  // the chain failed for the intended cause.
  EXPECT_EQ(error->underlyingError()->localizedDescription(), c.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Evaluations, TrustEvaluationTest,
    ::testing::Values(
        EvaluationCase{"LeafForIP", &TestCertificates::leaf, false, "127.0.0.1", nullptr},
        EvaluationCase{"LeafForName", &TestCertificates::leaf, false, "localhost", nullptr},
        EvaluationCase{"NamesIgnoreCase", &TestCertificates::leaf, false, "LocalHost", nullptr},
        EvaluationCase{"OtherIP", &TestCertificates::leaf, false, "127.0.0.2",
                       "IP address mismatch"},
        EvaluationCase{"BracketedIPv6", &TestCertificates::leaf, false, "[::1]",
                       "IP address mismatch"},
        EvaluationCase{"OtherName", &TestCertificates::leaf, false, "wrong.example",
                       "hostname mismatch"},
        EvaluationCase{"WrongHostForItsName", &TestCertificates::wrongHost, false, "wrong.example",
                       nullptr},
        EvaluationCase{"WrongHost", &TestCertificates::wrongHost, false, "127.0.0.1",
                       "IP address mismatch"},
        EvaluationCase{"NoHost", &TestCertificates::leaf, false, "",
                       "no host name to check the certificate against"},
        EvaluationCase{"Expired", &TestCertificates::expired, false, "127.0.0.1",
                       "certificate has expired"},
        EvaluationCase{"SelfSigned", &TestCertificates::selfSigned, false, "127.0.0.1",
                       "self-signed certificate"},
        EvaluationCase{"ThroughIntermediate", &TestCertificates::chainedLeaf, true, "127.0.0.1",
                       nullptr},
        EvaluationCase{"MissingIntermediate", &TestCertificates::chainedLeaf, false, "127.0.0.1",
                       "unable to get local issuer certificate"}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

TEST_F(TrustTest, UntrustedErrorNamesTheHostAndOpenSSLsReason) {
  std::optional<Error> error = evaluate(trustFor({&certs.expired}, "localhost"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), NSURLErrorDomain);
  EXPECT_EQ(error->localizedDescription(),
            "The certificate for this server is invalid. You might be connecting to a server that "
            "is pretending to be \u201clocalhost\u201d which could put your confidential "
            "information at risk.");
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->underlyingError()->domain(), OpenSSLErrorDomain);
  EXPECT_EQ(error->underlyingError()->code(), X509_V_ERR_CERT_HAS_EXPIRED);
}

// A chain that can't be read gets another code than one that is read and refused. A valid
// certificate followed by one extra byte counts as malformed too, and so does a chain whose first
// certificate is good but whose second is not.
TEST_F(TrustTest, EmptyOrMalformedChainFailsTheSecureConnection) {
  std::vector<unsigned char> withTrailingByte = certs.leaf.certificateDER;
  withTrailingByte.push_back(0);
  std::vector<unsigned char> truncated(certs.leaf.certificateDER.begin(),
                                       certs.leaf.certificateDER.end() - 10);
  const std::vector<std::vector<std::vector<unsigned char>>> chains = {
      {},
      {{'n', 'o', 't', ' ', 'D', 'E', 'R'}},
      {withTrailingByte},
      {truncated},
      {certs.chainedLeaf.certificateDER, {0x30, 0x03, 0x02, 0x01}},
  };
  for (const auto& chain : chains) {
    std::optional<Error> error = evaluate(ServerTrust(chain, "127.0.0.1"));
    ASSERT_TRUE(error) << "chain of " << chain.size();
    EXPECT_EQ(error->code(), URLError::secureConnectionFailed);
    EXPECT_TRUE(error->underlyingError()) << error->description();
  }
}

// Needs a process in which spareCA is not yet an anchor, or the first refusal would not happen.
// That refusal shows that the later pass comes from the added anchor.
TEST_F(TrustTest, AddingAnchorsTrustsWhatTheySignedAndKeepsEachOnce) {
  ServerTrust trust = trustFor({&certs.spareLeaf}, "127.0.0.1");
  ASSERT_TRUE(evaluate(trust));
  // Leaves at least this entry in the shared cache, so that the size of zero after the change
  // proves something. Earlier tests may have left more, hence the lower bound.
  ASSERT_FALSE(evaluate(trustFor({&certs.leaf}, "127.0.0.1")));
  EXPECT_GE(detail::TrustCache::shared().size(), 1u);

  // One text with two certificates: ca is an anchor already, spareCA is new. The search below
  // starts again one character after the first match, so a second copy of either would be found.
  ASSERT_TRUE(TrustStore::addAnchorsPEM(certs.ca.certificatePEM + certs.spareCA.certificatePEM));
  EXPECT_EQ(detail::TrustCache::shared().size(), 0u);  // what was kept went with the old anchors
  EXPECT_FALSE(evaluate(trust));
  std::string anchors = TrustStore::anchorsPEM();
  for (const CertifiedKey* anchor : {&certs.ca, &certs.spareCA}) {
    std::size_t first = anchors.find(anchor->certificatePEM);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(anchors.find(anchor->certificatePEM, first + 1), std::string::npos);
  }
}

// A passed evaluation is kept for its chain and host; a chain that is expired, for another host
// or not signed by an anchor is still refused after it, every time, and is never kept.
TEST_F(TrustTest, RefusalsStayRefusalsOnceAGoodChainIsKept) {
  auto& cache = detail::TrustCache::shared();
  ASSERT_FALSE(evaluate(trustFor({&certs.leaf}, "127.0.0.1")));
  // Read after the first evaluation, which may or may not have been a hit itself, depending on the
  // tests that ran before.
  const auto hits = cache.hits();
  ASSERT_FALSE(evaluate(trustFor({&certs.leaf}, "127.0.0.1")));
  EXPECT_EQ(cache.hits(), hits + 1);  // the second evaluation was the kept one

  struct Refused {
    const CertifiedKey* leaf;
    const char* host;
    const char* reason;
  };
  // The second case shows the very chain that was just kept, but for another host: a cache that
  // looked only at the certificates would let it pass.
  for (const Refused& c : {Refused{&certs.expired, "127.0.0.1", "certificate has expired"},
                           Refused{&certs.leaf, "wrong.example", "hostname mismatch"},
                           Refused{&certs.wrongHost, "127.0.0.1", "IP address mismatch"},
                           Refused{&certs.selfSigned, "127.0.0.1", "self-signed certificate"}}) {
    // The second attempt would pass, or the size would grow, if the first refusal had been kept as
    // an acceptance.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto size = cache.size();
      const auto error = evaluate(trustFor({c.leaf}, c.host));
      ASSERT_TRUE(error) << c.reason << " " << attempt;
      ASSERT_TRUE(error->underlyingError());
      EXPECT_EQ(error->underlyingError()->localizedDescription(), c.reason);
      EXPECT_EQ(cache.size(), size) << c.reason;
    }
  }
  // None of the eight refused evaluations, four cases tried twice, was answered from the cache.
  EXPECT_EQ(cache.hits(), hits + 1);
}

// The cache's own rules, with times and anchors given: an entry holds until its end, the one used
// least recently goes beyond the capacity, and a change of anchors empties it and refuses what was
// evaluated under the old ones.
TEST(TrustCacheTest, KeepsEntriesUntilTheyEndWithinItsCapacityAndAnchors) {
  using Clock = detail::TrustCache::Clock;
  // All times are counted from this one instant and handed in, so the test needs no sleep and
  // can't depend on how fast it runs.
  const auto now = Clock::now();
  const auto later = now + std::chrono::hours(1);
  detail::TrustCache cache(2);
  cache.accept("a", 0, later);
  cache.accept("b", 0, now + std::chrono::seconds(1));
  EXPECT_TRUE(cache.accepts("a", now));
  EXPECT_TRUE(cache.accepts("b", now));
  // The end itself is already too late: an entry ending at now + 1 s is refused at exactly that
  // time. The lookup also drops it, which leaves one entry.
  EXPECT_FALSE(cache.accepts("b", now + std::chrono::seconds(1)));  // its end has come
  EXPECT_EQ(cache.size(), 1u);

  cache.accept("b", 0, later);
  EXPECT_TRUE(cache.accepts("a", now));  // b is now the one used least recently
  // A third key in a cache for two. The lookup of a just before made b the oldest in use, although
  // b was added later, so b goes.
  cache.accept("c", 0, later);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.accepts("a", now));
  EXPECT_FALSE(cache.accepts("b", now));
  EXPECT_TRUE(cache.accepts("c", now));

  cache.anchorsChanged(1);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.accepts("a", now));
  // Stands for an evaluation that began under the old anchors and finished after they changed. Its
  // number 0 no longer matches the current 1, so it must not be stored.
  cache.accept("a", 0, later);  // evaluated before the change
  EXPECT_FALSE(cache.accepts("a", now));
  cache.accept("a", 1, later);
  EXPECT_TRUE(cache.accepts("a", now));
  // Three lookups succeed before c is added, two after it and one after the anchors changed; the
  // four refused ones don't count.
  EXPECT_EQ(cache.hits(), 6u);
}

// The key tells chains and hosts apart: the same certificates split differently, or another host,
// is another key.
TEST_F(TrustTest, CacheKeysDifferForEachChainAndHost) {
  using detail::TrustCache;
  const std::string key =
      TrustCache::keyOf(trustFor({&certs.chainedLeaf, &certs.intermediate}, "127.0.0.1"));
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(TrustCache::keyOf(trustFor({&certs.chainedLeaf, &certs.intermediate}, "127.0.0.1")),
            key);
  // The same bytes as the two-certificate chain, but as a single element. A key made by simply
  // stringing the certificates together would be equal for both, so the key has to mark where each
  // one ends.
  std::vector<unsigned char> joined = certs.chainedLeaf.certificateDER;
  joined.insert(joined.end(), certs.intermediate.certificateDER.begin(),
                certs.intermediate.certificateDER.end());
  for (const std::string& other :
       {TrustCache::keyOf(trustFor({&certs.chainedLeaf, &certs.intermediate}, "localhost")),
        TrustCache::keyOf(trustFor({&certs.chainedLeaf}, "127.0.0.1")),
        TrustCache::keyOf(ServerTrust({joined}, "127.0.0.1"))}) {
    EXPECT_NE(other, key);
  }
}

TEST_F(TrustTest, RejectsPEMWithoutCertificatesOrThatDoesNotParse) {
  const std::string& pem = certs.ca.certificatePEM;
  std::string corrupted = pem;
  // The first newline ends the BEGIN line, so this is the fifth character of the encoded data; '*'
  // is not in the base64 alphabet.
  corrupted[corrupted.find('\n') + 5] = '*';
  // The private key is well-formed PEM but no certificate. In the last text a good certificate
  // comes before the corrupted one: the whole text must be refused, and the comparison of the
  // anchors below shows that the good part wasn't added either.
  const std::vector<std::string> texts = {
      "",
      "not a certificate",
      certs.ca.privateKeyPEM,
      pem.substr(0, pem.size() / 2),
      corrupted,
      certs.intermediate.certificatePEM + corrupted,
  };
  std::string before = TrustStore::anchorsPEM();
  for (const std::string& text : texts) {
    EXPECT_FALSE(TrustStore::addAnchorsPEM(text)) << text;
  }
  EXPECT_EQ(TrustStore::anchorsPEM(), before);
  EXPECT_FALSE(TrustStore::addAnchorsFromFile(certs.directory->file("missing.pem")));
}

// The system's anchors are whatever OpenSSL's default paths hold, so SSL_CERT_FILE decides them.
// They are read once per process: the check runs in a freshly started child.
TEST(TrustSystemAnchorsTest, SystemAnchorsComeFromOpenSSLsDefaultPaths) {
  // The threadsafe style starts the test program anew for the child instead of only forking, so
  // the child doesn't inherit anchors that the parent has already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TestCertificates& certs = TestCertificates::get();
  // The variable must be set before the first evaluation. The suite doesn't use TrustTest, so
  // nothing has added ca in the child and its leaf has to be refused. The exit status carries the
  // verdict, since expectations that fail in a child are not recorded in the parent.
  EXPECT_EXIT(
      {
        setenv("SSL_CERT_FILE", certs.spareCA.certificateFile.c_str(), 1);
        bool trusted = !evaluate(trustFor({&certs.spareLeaf}, "127.0.0.1"));
        bool others = !evaluate(trustFor({&certs.leaf}, "127.0.0.1"));
        std::exit(trusted && !others ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The system's bundle is read only once a chain fails without it: a chain anchored in an added
// anchor passes first, and then one anchored only in the bundle still passes, while a chain
// anchored nowhere is still refused. Its own child, so that the bundle is unread at the start.
TEST(TrustSystemAnchorsTest, TheBundleStillCountsAfterAnAddedAnchorAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TestCertificates& certs = TestCertificates::get();
  // The order is the point: evaluating the spareCA leaf first would bring in the bundle before the
  // added anchor had answered anything.
  EXPECT_EXIT(
      {
        setenv("SSL_CERT_FILE", certs.spareCA.certificateFile.c_str(), 1);
        const bool added = TrustStore::addAnchorsPEM(certs.ca.certificatePEM);
        const bool byAdded = !evaluate(trustFor({&certs.leaf}, "127.0.0.1"));
        const bool byBundle = !evaluate(trustFor({&certs.spareLeaf}, "127.0.0.1"));
        const bool byNone = !evaluate(trustFor({&certs.selfSigned}, "127.0.0.1"));
        std::exit(added && byAdded && byBundle && !byNone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel::net
