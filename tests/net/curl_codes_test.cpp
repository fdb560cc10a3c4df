// From curl's result codes to the platform's errors: the code and the message a task fails with
// for each transport failure, including those that a loopback server cannot bring about (a name
// that does not resolve, a proxy that cannot be found, an HTTP/2 stream reset).
#include <gtest/gtest.h>

#include <ostrel/net/error.h>
#include <ostrel/net/transfer/easy_options.h>

namespace ostrel::net {
namespace {

struct CurlCase {
  int curlCode;  // curl's number, as curl's documentation lists it
  long platformCode;
  const char* message;
};

const CurlCase kCurlCases[] = {
    {1, -1002, "unsupported URL"},                                           // unsupported protocol
    {3, -1000, "bad URL"},                                                   // URL malformed
    {5, -1003, "A server with the specified hostname could not be found."},  // proxy not resolved
    {6, -1003, "A server with the specified hostname could not be found."},  // host not resolved
    {7, -1004, "Could not connect to the server."},
    {8, -1017, "cannot parse response"},              // weird server reply
    {16, -1005, "The network connection was lost."},  // HTTP/2 framing
    {18, -1005, "The network connection was lost."},  // partial file
    {28, -1001, "The request timed out."},
    {35, -1200, "An SSL error has occurred and a secure connection to the server cannot be made."},
    {47, -1007, "too many HTTP redirects"},
    {52, -1011, "bad server response"},               // got nothing
    {55, -1005, "The network connection was lost."},  // send error
    {56, -1005, "The network connection was lost."},  // receive error
    {60, -1202, "The certificate for this server is invalid."},
    {61, -1016, "cannot decode content data"},        // bad content encoding
    {92, -1005, "The network connection was lost."},  // HTTP/2 stream
    {37, -1100, "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1100.)"},
    // Any other failure is the platform's unknown error.
    {27, -1, "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1.)"},
    {42, -1, "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1.)"},
    {77, -1, "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1.)"},
};

TEST(CurlCodes, EachMapsToThePlatformsCodeAndMessage) {
  for (const auto& c : kCurlCases) {
    const long code = detail::platformCode(static_cast<CURLcode>(c.curlCode));
    EXPECT_EQ(code, c.platformCode) << "curl code " << c.curlCode;
    EXPECT_EQ(Error::urlErrorMessage(code), c.message) << "curl code " << c.curlCode;
  }
}

// What a task that cannot resolve its host ends with, as the delegate and the plugin see it.
TEST(CurlCodes, AnUnresolvedNameReadsAsThePlatformsError) {
  const Error error =
      Error::url(detail::platformCode(CURLE_COULDNT_RESOLVE_HOST), "http://no-such-host.invalid/",
                 detail::kCurlDomain, CURLE_COULDNT_RESOLVE_HOST,
                 "Could not resolve host: no-such-host.invalid");
  EXPECT_EQ(error.description(),
            "Error Domain=NSURLErrorDomain Code=-1003 \"A server with the specified hostname "
            "could not be found.\" UserInfo={NSUnderlyingError={Error Domain=curl Code=6 \"Could "
            "not resolve host: no-such-host.invalid\"}, "
            "NSErrorFailingURLStringKey=http://no-such-host.invalid/, "
            "NSErrorFailingURLKey=http://no-such-host.invalid/, NSLocalizedDescription=A server "
            "with the specified hostname could not be found.}");
}

}  // namespace
}  // namespace ostrel::net
