#include <ostrel/foundation/error.h>

#include <cstring>

namespace ostrel::foundation {
namespace {

constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
constexpr const char* kFailingURLStringKey = "NSErrorFailingURLStringKey";
constexpr const char* kFailingURLKey = "NSErrorFailingURLKey";

}  // namespace

Error::Error(std::string domain, long code, std::string localizedDescription, UserInfo userInfo,
             std::shared_ptr<const Error> underlying)
    : domain_(std::move(domain)),
      code_(code),
      localizedDescription_(std::move(localizedDescription)),
      userInfo_(std::move(userInfo)),
      underlying_(std::move(underlying)) {}

std::string Error::description() const {
  std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                     localizedDescription_ + "\"";
  if (userInfo_.empty() && !underlying_)
    return text;
  text += " UserInfo={";
  if (underlying_) {
    text += std::string(kUnderlyingErrorKey) + "={" + underlying_->description() + "}, ";
  }
  for (const auto& [key, value] : userInfo_)
    text += key + "=" + value + ", ";
  text += std::string(kLocalizedDescriptionKey) + "=" + localizedDescription_ + "}";
  return text;
}

Error Error::url(long code, const std::string& failingURL, const std::string& transportDomain,
                 long transportCode, const std::string& transportReason) {
  std::shared_ptr<const Error> underlying;
  if (!transportReason.empty()) {
    underlying = std::make_shared<const Error>(transportDomain, transportCode, transportReason);
  }
  return Error(NSURLErrorDomain, code, urlErrorMessage(code),
               {{kFailingURLStringKey, failingURL}, {kFailingURLKey, failingURL}},
               std::move(underlying));
}

std::string Error::urlErrorMessage(long code) {
  switch (code) {
    case URLError::cancelled:
      return "cancelled";
    case URLError::badURL:
      return "bad URL";
    case URLError::timedOut:
      return "The request timed out.";
    case URLError::unsupportedURL:
      return "unsupported URL";
    case URLError::cannotFindHost:
      return "A server with the specified hostname could not be found.";
    case URLError::cannotConnectToHost:
      return "Could not connect to the server.";
    case URLError::networkConnectionLost:
      return "The network connection was lost.";
    case URLError::httpTooManyRedirects:
      return "too many HTTP redirects";
    case URLError::badServerResponse:
      return "bad server response";
    case URLError::zeroByteResource:
      return "zero byte resource";
    case URLError::cannotDecodeRawData:
      return "cannot decode raw data";
    case URLError::cannotDecodeContentData:
      return "cannot decode content data";
    case URLError::cannotParseResponse:
      return "cannot parse response";
    case URLError::secureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLError::serverCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case URLError::clientCertificateRequired:
      return "The server requires a client certificate.";
    case URLError::cannotCreateFile:
      return "cannot create file";
    case URLError::cannotWriteToFile:
      return "cannot write to file";
    default:
      return "The operation couldn\u2019t be completed. (NSURLErrorDomain error " +
             std::to_string(code) + ".)";
  }
}

Error Error::posix(int errnoValue) {
  // strerrordesc_np, unlike strerror, is safe on any thread.
  const char* text = strerrordesc_np(errnoValue);
  return Error(NSPOSIXErrorDomain, errnoValue,
               text != nullptr ? text : "Unknown error " + std::to_string(errnoValue));
}

}  // namespace ostrel::foundation