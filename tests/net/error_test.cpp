/*
 * Pins the text, numbers and parts of the errors that callers see. Errors are built from an errno,
 * from a URL error code with an optional transport reason, or directly from a domain, code,
 * message and user info. Whole descriptions are compared as one string, so a change in the order
 * of the entries, the quoting or the punctuation fails here too. The code tables are compared with
 * literal numbers, which keeps a renumbered constant from going unnoticed.
 */
#include <ostrel/net/error.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace ostrel::net {
namespace {

TEST(ErrorTest, DescriptionWithoutUserInfoIsDomainCodeAndMessage) {
  // With neither user info nor an underlying error, the description ends after the quoted message
  // and has no UserInfo block at all.
  EXPECT_EQ(Error::posix(ENOENT).description(),
            "Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\"");
}

TEST(ErrorTest, DescriptionListsUnderlyingErrorFirstAndMessageLast) {
  // The two entries passed in come between the underlying error, which is printed in full inside
  // braces, and the message, which shows a second time as NSLocalizedDescription.
  Error error(NSCocoaErrorDomain, 4, "gone", {{"NSFilePath", "/a"}, {"Other", "b"}},
              std::make_shared<const Error>(Error::posix(ENOENT)));
  EXPECT_EQ(error.description(),
            "Error Domain=NSCocoaErrorDomain Code=4 \"gone\" UserInfo={NSUnderlyingError="
            "{Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\"}, "
            "NSFilePath=/a, Other=b, NSLocalizedDescription=gone}");
}

TEST(ErrorTest, URLErrorCarriesTheFailingURLAndTheTransportReason) {
  // The transport's domain, its code 28 and its text become the nested error, while the outer
  // error takes its message from the URL code. The one URL argument is listed under two keys.
  Error error = Error::url(URLError::timedOut, "http://127.0.0.1:1/x", "CurlErrorDomain", 28,
                           "Operation timed out after 250 milliseconds");
  EXPECT_EQ(error.domain(), NSURLErrorDomain);
  EXPECT_EQ(error.code(), -1001);
  EXPECT_EQ(error.description(),
            "Error Domain=NSURLErrorDomain Code=-1001 \"The request timed out.\" UserInfo={"
            "NSUnderlyingError={Error Domain=CurlErrorDomain Code=28 \"Operation timed out after "
            "250 milliseconds\"}, NSErrorFailingURLStringKey=http://127.0.0.1:1/x, "
            "NSErrorFailingURLKey=http://127.0.0.1:1/x, "
            "NSLocalizedDescription=The request timed out.}");
}

// A more precise wording replaces the code's message in both places it shows, and keeps the rest.
TEST(ErrorTest, AnotherWordingKeepsCodeUserInfoAndUnderlyingError) {
  // The new wording must show in the quoted message and in NSLocalizedDescription. The code stays
  // -1005, and the nested error and both URL entries stay as Error::url made them.
  const Error error =
      Error::url(URLError::networkConnectionLost, "https://h/", "curl", 56, "why")
          .withLocalizedDescription("The proxy refused the tunnel to h:443 (HTTP 403).");
  EXPECT_EQ(
      error.description(),
      "Error Domain=NSURLErrorDomain Code=-1005 \"The proxy refused the tunnel to h:443 (HTTP "
      "403).\" UserInfo={NSUnderlyingError={Error Domain=curl Code=56 \"why\"}, "
      "NSErrorFailingURLStringKey=https://h/, NSErrorFailingURLKey=https://h/, "
      "NSLocalizedDescription=The proxy refused the tunnel to h:443 (HTTP 403).}");
}

TEST(ErrorTest, URLErrorWithoutATransportReasonHasNoUnderlyingError) {
  // A nonzero transport code, 42 here, is not enough to produce an underlying error.
  Error error = Error::url(URLError::cancelled, "http://h/", "CurlErrorDomain", 42, "");
  EXPECT_EQ(error.underlyingError(), nullptr);
  EXPECT_EQ(error.description(),
            "Error Domain=NSURLErrorDomain Code=-999 \"cancelled\" UserInfo={"
            "NSErrorFailingURLStringKey=http://h/, NSErrorFailingURLKey=http://h/, "
            "NSLocalizedDescription=cancelled}");
}

// Each code the system reports, by its number and by its name, with the message callers see.
TEST(ErrorTest, EachCodeHasThePlatformsEnglishMessage) {
  // The number is written out beside the named constant, so that a constant changed by mistake
  // cannot agree with itself.
  struct Case {
    long code;
    long named;
    const char* message;
  };
  const Case cases[] = {
      {-1, URLError::unknown,
       "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1.)"},
      {-999, URLError::cancelled, "cancelled"},
      {-1000, URLError::badURL, "bad URL"},
      {-1001, URLError::timedOut, "The request timed out."},
      {-1002, URLError::unsupportedURL, "unsupported URL"},
      {-1003, URLError::cannotFindHost, "A server with the specified hostname could not be found."},
      {-1004, URLError::cannotConnectToHost, "Could not connect to the server."},
      {-1005, URLError::networkConnectionLost, "The network connection was lost."},
      {-1007, URLError::httpTooManyRedirects, "too many HTTP redirects"},
      {-1011, URLError::badServerResponse, "bad server response"},
      {-1014, URLError::zeroByteResource, "zero byte resource"},
      {-1015, URLError::cannotDecodeRawData, "cannot decode raw data"},
      {-1016, URLError::cannotDecodeContentData, "cannot decode content data"},
      {-1017, URLError::cannotParseResponse, "cannot parse response"},
      {-1100, URLError::fileDoesNotExist,
       "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1100.)"},
      {-1200, URLError::secureConnectionFailed,
       "An SSL error has occurred and a secure connection to the server cannot be made."},
      {-1202, URLError::serverCertificateUntrusted, "The certificate for this server is invalid."},
      {-1206, URLError::clientCertificateRequired, "The server requires a client certificate."},
      {-3000, URLError::cannotCreateFile, "cannot create file"},
      {-3003, URLError::cannotWriteToFile, "cannot write to file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.named, c.code) << c.message;
    EXPECT_EQ(Error::urlErrorMessage(c.code), c.message) << c.code;
    // The message must be the same whether it is looked up by code or read from a finished error.
    EXPECT_EQ(Error::url(c.code, "u", "d", 0, "").localizedDescription(), c.message) << c.code;
  }
}

TEST(ErrorTest, ACodeOutsideTheListGetsThePlatformsGenericMessage) {
  // The generic message carries the code itself, so -4242 appears in the text and an unlisted code
  // can still be told from another.
  EXPECT_EQ(Error::urlErrorMessage(-4242),
            "The operation couldn\u2019t be completed. (NSURLErrorDomain error -4242.)");
}

TEST(ErrorTest, FileErrorCodesAreThePlatformsNumbers) {
  // These are compared as plain numbers because callers may see the number and not the name.
  EXPECT_EQ(CocoaError::fileNoSuchFile, 4);
  EXPECT_EQ(CocoaError::fileWriteUnknown, 512);
  EXPECT_EQ(CocoaError::fileWriteNoPermission, 513);
  EXPECT_EQ(CocoaError::fileWriteFileExists, 516);
  EXPECT_EQ(CocoaError::fileWriteOutOfSpace, 640);
}

}  // namespace
}  // namespace ostrel::net
