#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::foundation {

inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

// The error codes, one constant each, from the one list of them (error_list.h): URL loading
// errors (NSURLErrorDomain) in URLError, file errors (NSCocoaErrorDomain) in CocoaError.
namespace URLError {
#define OSTREL_URL_ERROR(name, code, message) inline constexpr long name = code;
#define OSTREL_FILE_ERROR(name, code)
#include <ostrel/foundation/error_list.h>
#undef OSTREL_URL_ERROR
#undef OSTREL_FILE_ERROR
}  // namespace URLError

namespace CocoaError {
#define OSTREL_URL_ERROR(name, code, message)
#define OSTREL_FILE_ERROR(name, code) inline constexpr long name = code;
#include <ostrel/foundation/error_list.h>
#undef OSTREL_URL_ERROR
#undef OSTREL_FILE_ERROR
}  // namespace CocoaError

// An error in the platform's form: domain, code, an English localized description, user info
// entries (kept in the order given) and the underlying error that caused it, if any. An
// immutable value; safe to share between threads.
//
// Its parts are kept in one shared block: a copy costs a count, and a std::optional<Error> kept
// for a failure that mostly never comes (a running transfer holds several) is three words. A
// moved-from error is a copy of the original, never empty.
class Error {
 public:
  using UserInfo = std::vector<std::pair<std::string, std::string>>;

  Error(std::string domain, long code, std::string localizedDescription, UserInfo userInfo = {},
        std::shared_ptr<const Error> underlying = nullptr);

  Error(const Error&) = default;
  Error& operator=(const Error&) = default;

  const std::string& domain() const { return parts_->domain; }
  long code() const { return parts_->code; }
  const std::string& localizedDescription() const { return parts_->localizedDescription; }
  const UserInfo& userInfo() const { return parts_->userInfo; }
  const std::shared_ptr<const Error>& underlyingError() const { return parts_->underlying; }

  // The platform's rendering, which callers match on:
  // Error Domain=NSURLErrorDomain Code=-1001 "The request timed out." UserInfo={NSUnderlyingError=
  // {Error Domain=… Code=… "…"}, NSErrorFailingURLStringKey=…, NSErrorFailingURLKey=…,
  // NSLocalizedDescription=The request timed out.}
  // with no " UserInfo={…}" part when there is neither user info nor an underlying error.
  std::string description() const;
  // The same error, worded more precisely than its code's message.
  Error withLocalizedDescription(std::string description) const;

  // A URL loading error for `failingURL` with the platform's message for `code`, and the
  // transport's own reason underneath (omitted when empty).
  static Error url(long code, const std::string& failingURL, const std::string& transportDomain,
                   long transportCode, const std::string& transportReason);
  // The platform's English message for a URL loading error code: the one in error_list.h, or the
  // platform's generic one for a code not in it.
  static std::string urlErrorMessage(long code);
  // A POSIX error (NSPOSIXErrorDomain) with strerror's text.
  static Error posix(int errnoValue);

 private:
  struct Parts {
    std::string domain;
    long code;
    std::string localizedDescription;
    UserInfo userInfo;
    std::shared_ptr<const Error> underlying;
  };

  // Never null: copies share it, and with no move of its own an error moves as a copy.
  std::shared_ptr<const Parts> parts_;
};

}  // namespace ostrel::foundation