// HTTPS requests: which servers are trusted, and that a refused one sees no request.
#include <gtest/gtest.h>

#include <ostrel/net/trust.h>
#include <ostrel/testserver/certificates.h>
#include <ostrel/testserver/fixture_server.h>
#include "plugin_harness.h"

namespace ostrel::plugin_test {
namespace {

using fixtures::Tls;

// Adds the test CA to the trust anchors once, before the first test of this suite runs, so that
// certificates it issued can be accepted. Nothing here removes the anchor again.
class ServerTrust : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(
        net::TrustStore::addAnchorsPEM(fixtures::TestCertificates::get().ca.certificatePEM));
  }
};

TEST_F(ServerTrust, CertificateForThisHostFromATrustedCAIsAccepted) {
  // A server may ask for a client certificate without insisting on one; the request must go
  // through either way, and the last check shows that none was presented.
  for (bool askForClientCertificate : {false, true}) {
    SCOPED_TRACE(askForClientCertificate ? "client certificate requested" : "plain");
    fixtures::FixtureServer::Options options = serverOptions(Tls::leaf);
    options.requestClientCertificate = askForClientCertificate;
    // Server and harness are new in each round, so the request count starts from zero.
    fixtures::FixtureServer server(options);
    PluginHarness harness;
    harness.request("trusted", server.url("/body/100"));
    ASSERT_TRUE(harness.waitForFinal("trusted"));
    std::vector<host::ReceivedCall> events = harness.eventsOf("trusted");
    EXPECT_EQ(integerField(events.front(), "statusCode"), 200);
    EXPECT_EQ(events.back().method, "onComplete");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(server.requests()[0].clientCertificate);
  }
}

TEST_F(ServerTrust, UntrustedExpiredAndWrongHostCertificatesAreRefused) {
  // Three different faults in the certificate, one outcome: a lone "onError" with code -1202, the
  // untrusted-certificate code of NSURLErrorDomain.
  for (Tls tls : {Tls::selfSigned, Tls::expired, Tls::wrongHost}) {
    SCOPED_TRACE(static_cast<int>(tls));
    fixtures::FixtureServer server(serverOptions(tls));
    PluginHarness harness;
    harness.request("refused", server.url("/body/100"));
    ASSERT_TRUE(harness.waitForFinal("refused"));
    std::vector<host::ReceivedCall> events = harness.eventsOf("refused");
    ASSERT_EQ(methodsOf(events), std::vector<std::string>{"onError"});
    const std::string error = textField(events[0], "error");
    EXPECT_TRUE(error.starts_with("Optional(Error Domain=NSURLErrorDomain Code=-1202 ")) << error;
    EXPECT_TRUE(error.ends_with(")")) << error;
    // The refusal falls in the TLS handshake, before any HTTP is sent, so the server counts no
    // request.
    EXPECT_EQ(server.requestCount(), 0u);
  }
}

}  // namespace
}  // namespace ostrel::plugin_test
