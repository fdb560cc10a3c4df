#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::foundation {

inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

// URL loading error codes (NSURLErrorDomain).
namespace URLError {
inline constexpr long cancelled = -999;
inline constexpr long badURL = -1000;
inline constexpr long timedOut = -1001;
inline constexpr long unsupportedURL = -1002;
inline constexpr long cannotFindHost = -1003;
inline constexpr long cannotConnectToHost = -1004;
inline constexpr long networkConnectionLost = -1005;
inline constexpr long httpTooManyRedirects = -1007;
inline constexpr long zeroByteResource = -1014;
inline constexpr long cannotDecodeRawData = -1015;
inline constexpr long cannotDecodeContentData = -1016;
inline constexpr long cannotParseResponse = -1017;
inline constexpr long badServerResponse = -1011;
inline constexpr long secureConnectionFailed = -1200;
inline constexpr long serverCertificateUntrusted = -1202;
inline constexpr long clientCertificateRequired = -1206;
inline constexpr long cannotCreateFile = -3000;
inline constexpr long cannotWriteToFile = -3003;
}  // namespace URLError

// File error codes (NSCocoaErrorDomain).
namespace CocoaError {
inline constexpr long fileNoSuchFile = 4;
inline constexpr long fileWriteUnknown = 512;
inline constexpr long fileWriteNoPermission = 513;
inline constexpr long fileWriteFileExists = 516;
inline constexpr long fileWriteOutOfSpace = 640;
}  // namespace CocoaError

// An error in the platform's form: domain, code, an English localized description, user info
// entries (kept in the order given) and the underlying error that caused it, if any. An
// immutable value; safe to share between threads.
class Error {
 public:
  using UserInfo = std::vector<std::pair<std::string, std::string>>;

  Error(std::string domain, long code, std::string localizedDescription, UserInfo userInfo = {},
        std::shared_ptr<const Error> underlying = nullptr);

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const std::string& localizedDescription() const { return localizedDescription_; }
  const UserInfo& userInfo() const { return userInfo_; }
  const std::shared_ptr<const Error>& underlyingError() const { return underlying_; }

  // The platform's rendering, which callers match on:
  // Error Domain=NSURLErrorDomain Code=-1001 "The request timed out." UserInfo={NSUnderlyingError=
  // {Error Domain=… Code=… "…"}, NSErrorFailingURLStringKey=…, NSErrorFailingURLKey=…,
  // NSLocalizedDescription=The request timed out.}
  // with no " UserInfo={…}" part when there is neither user info nor an underlying error.
  std::string description() const;

  // A URL loading error for `failingURL` with the platform's message for `code`, and the
  // transport's own reason underneath (omitted when empty).
  static Error url(long code, const std::string& failingURL, const std::string& transportDomain,
                   long transportCode, const std::string& transportReason);
  // The platform's English message for a URL loading error code.
  static std::string urlErrorMessage(long code);
  // A POSIX error (NSPOSIXErrorDomain) with strerror's text.
  static Error posix(int errnoValue);

 private:
  std::string domain_;
  long code_;
  std::string localizedDescription_;
  UserInfo userInfo_;
  std::shared_ptr<const Error> underlying_;
};

}  // namespace ostrel::foundation