/*
 * Builds immutable error values and renders them as text. The factories for URL loading and POSIX
 * errors choose a domain and message, then go through the one constructor, which puts everything
 * in a shared block. Rendering walks down the chain of underlying errors. URL messages come from a
 * table generated from the error list and checked for duplicate codes at compile time.
 */
#include <ostrel/foundation/error.h>

#include <cstring>
#include <iterator>

namespace ostrel::foundation {
namespace {

constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
constexpr const char* kFailingURLStringKey = "NSErrorFailingURLStringKey";
constexpr const char* kFailingURLKey = "NSErrorFailingURLKey";

struct URLErrorMessage {
  long code;
  const char* message;
};

// File entries expand to nothing here, so the table holds only URL codes with their messages.
constexpr URLErrorMessage kURLErrorMessages[] = {
#define OSTREL_URL_ERROR(name, code, message) {code, message},
#define OSTREL_FILE_ERROR(name, code)
#include <ostrel/foundation/error_list.h>
#undef OSTREL_URL_ERROR
#undef OSTREL_FILE_ERROR
};

// A code listed twice would make one of its messages unreachable.
constexpr bool eachCodeOnce() {
  for (std::size_t i = 0; i < std::size(kURLErrorMessages); ++i) {
    // Starting at i + 1 compares each pair once and never an entry with itself.
    for (std::size_t j = i + 1; j < std::size(kURLErrorMessages); ++j) {
      if (kURLErrorMessages[i].code == kURLErrorMessages[j].code)
        return false;
    }
  }
  return true;
}
static_assert(eachCodeOnce(), "error_list.h names a URL error code twice");

}  // namespace

Error::Error(std::string domain, long code, std::string localizedDescription, UserInfo userInfo,
             std::shared_ptr<const Error> underlying)
    : parts_(std::make_shared<const Parts>(Parts{std::move(domain), code,
                                                 std::move(localizedDescription),
                                                 std::move(userInfo), std::move(underlying)})) {}

std::string Error::description() const {
  const Parts& parts = *parts_;
  std::string text = "Error Domain=" + parts.domain + " Code=" + std::to_string(parts.code) +
                     " \"" + parts.localizedDescription + "\"";
  if (parts.userInfo.empty() && !parts.underlying)
    return text;
  text += " UserInfo={";
  if (parts.underlying) {
    // The underlying error renders itself the same way, so a chain of causes nests one pair of
    // braces deeper per level.
    text += std::string(kUnderlyingErrorKey) + "={" + parts.underlying->description() + "}, ";
  }
  for (const auto& [key, value] : parts.userInfo)
    text += key + "=" + value + ", ";
  // Coming last, this entry closes the brace; that is why the entries before it can all end in ",
  // ".
  text += std::string(kLocalizedDescriptionKey) + "=" + parts.localizedDescription + "}";
  return text;
}

Error Error::withLocalizedDescription(std::string description) const {
  // Builds a new block, leaving this error and its copies as they were; the underlying error is
  // shared, not cloned.
  return Error(parts_->domain, parts_->code, std::move(description), parts_->userInfo,
               parts_->underlying);
}

Error Error::url(long code, const std::string& failingURL, const std::string& transportDomain,
                 long transportCode, const std::string& transportReason) {
  std::shared_ptr<const Error> underlying;
  // With an empty reason the transport's domain and code are dropped too, and the rendering has no
  // NSUnderlyingError entry.
  if (!transportReason.empty()) {
    underlying = std::make_shared<const Error>(transportDomain, transportCode, transportReason);
  }
  return Error(NSURLErrorDomain, code, urlErrorMessage(code),
               {{kFailingURLStringKey, failingURL}, {kFailingURLKey, failingURL}},
               std::move(underlying));
}

std::string Error::urlErrorMessage(long code) {
  for (const auto& entry : kURLErrorMessages) {
    if (entry.code == code)
      return entry.message;
  }
  // For example, -1234 is not in the table and gives "(NSURLErrorDomain error -1234.)" at the end.
  return "The operation couldn\u2019t be completed. (NSURLErrorDomain error " +
         std::to_string(code) + ".)";
}

Error Error::posix(int errnoValue) {
  // strerrordesc_np, unlike strerror, is safe on any thread.
  const char* text = strerrordesc_np(errnoValue);
  return Error(NSPOSIXErrorDomain, errnoValue,
               text != nullptr ? text : "Unknown error " + std::to_string(errnoValue));
}

}  // namespace ostrel::foundation
