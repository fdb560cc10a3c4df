#include <ostrel/net/error.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace ostrel::net {
namespace {

TEST(ErrorTest, DescriptionWithoutUserInfoIsDomainCodeAndMessage) {
  EXPECT_EQ(Error::posix(ENOENT).description(),
            "Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\"");
}

TEST(ErrorTest, DescriptionListsUnderlyingErrorFirstAndMessageLast) {
  Error error(NSCocoaErrorDomain, 4, "gone", {{"NSFilePath", "/a"}, {"Other", "b"}},
              std::make_shared<const Error>(Error::posix(ENOENT)));
  EXPECT_EQ(error.description(),
            "Error Domain=NSCocoaErrorDomain Code=4 \"gone\" UserInfo={NSUnderlyingError="
            "{Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\"}, "
            "NSFilePath=/a, Other=b, NSLocalizedDescription=gone}");
}

TEST(ErrorTest, URLErrorCarriesTheFailingURLAndTheTransportReason) {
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

TEST(ErrorTest, URLErrorWithoutATransportReasonHasNoUnderlyingError) {
  Error error = Error::url(URLError::cancelled, "http://h/", "CurlErrorDomain", 42, "");
  EXPECT_EQ(error.underlyingError(), nullptr);
  EXPECT_EQ(error.description(),
            "Error Domain=NSURLErrorDomain Code=-999 \"cancelled\" UserInfo={"
            "NSErrorFailingURLStringKey=http://h/, NSErrorFailingURLKey=http://h/, "
            "NSLocalizedDescription=cancelled}");
}

TEST(ErrorTest, URLErrorMessagesAreThePlatformsEnglishTexts) {
  const std::pair<long, const char*> cases[] = {
      {-999, "cancelled"},
      {-1000, "bad URL"},
      {-1001, "The request timed out."},
      {-1002, "unsupported URL"},
      {-1003, "A server with the specified hostname could not be found."},
      {-1004, "Could not connect to the server."},
      {-1005, "The network connection was lost."},
      {-1007, "too many HTTP redirects"},
      {-1011, "bad server response"},
      {-1015, "cannot decode raw data"},
      {-1016, "cannot decode content data"},
      {-1017, "cannot parse response"},
      {-1200, "An SSL error has occurred and a secure connection to the server cannot be made."},
      {-1202, "The certificate for this server is invalid."},
      {-1206, "The server requires a client certificate."},
      {-4242, "The operation couldn\u2019t be completed. (NSURLErrorDomain error -4242.)"},
  };
  for (const auto& [code, message] : cases) {
    EXPECT_EQ(Error::urlErrorMessage(code), message) << code;
    EXPECT_EQ(Error::url(code, "u", "d", 0, "").localizedDescription(), message) << code;
  }
}

}  // namespace
}  // namespace ostrel::net