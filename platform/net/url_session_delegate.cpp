/*
 * Gives a session delegate a default body for each callback, so that a subclass overrides only the
 * events it cares about. The two callbacks that are handed a completion handler answer it before
 * they return, on the calling thread, and keep no copy. The others drop their arguments. An
 * override replaces the default entirely, so one that takes a completion handler has to answer it
 * itself.
 */
#include <ostrel/net/url_session_delegate.h>

namespace ostrel::net {

void URLSessionDelegate::didReceiveChallenge(const std::shared_ptr<URLSession>& /*session*/,
                                             const AuthenticationChallenge& /*challenge*/,
                                             ChallengeCompletionHandler completionHandler) {
  // The null pointer is an empty credential: the disposition alone carries the answer.
  completionHandler(AuthChallengeDisposition::performDefaultHandling, nullptr);
}

void URLSessionDelegate::didReceiveResponse(const std::shared_ptr<URLSession>& /*session*/,
                                            const std::shared_ptr<URLSessionDataTask>& /*task*/,
                                            const std::shared_ptr<const URLResponse>& /*response*/,
                                            ResponseCompletionHandler completionHandler) {
  // Without this call the dropped handler would count as cancel, and a delegate that overrides
  // only `didReceiveData` would never get a body.
  completionHandler(ResponseDisposition::allow);
}

// The chunk arrives by value and is destroyed on return, so a body nobody overrides this for is
// discarded, not buffered.
void URLSessionDelegate::didReceiveData(const std::shared_ptr<URLSession>& /*session*/,
                                        const std::shared_ptr<URLSessionDataTask>& /*task*/,
                                        std::vector<uint8_t> /*data*/) {}

void URLSessionDelegate::didWriteData(const std::shared_ptr<URLSession>& /*session*/,
                                      const std::shared_ptr<URLSessionDownloadTask>& /*task*/,
                                      int64_t /*bytesWritten*/, int64_t /*totalBytesWritten*/,
                                      int64_t /*totalBytesExpectedToWrite*/) {}

void URLSessionDelegate::didResumeAtOffset(const std::shared_ptr<URLSession>& /*session*/,
                                           const std::shared_ptr<URLSessionDownloadTask>& /*task*/,
                                           int64_t /*fileOffset*/, int64_t /*expectedTotalBytes*/) {
}

// With no override the download is lost, since its temporary file goes away after this returns.
void URLSessionDelegate::didFinishDownloadingToURL(
    const std::shared_ptr<URLSession>& /*session*/,
    const std::shared_ptr<URLSessionDownloadTask>& /*task*/, const URL& /*location*/) {}

void URLSessionDelegate::didCompleteWithError(const std::shared_ptr<URLSession>& /*session*/,
                                              const std::shared_ptr<URLSessionTask>& /*task*/,
                                              const std::optional<Error>& /*error*/) {}

void URLSessionDelegate::didBecomeInvalidWithError(const std::shared_ptr<URLSession>& /*session*/,
                                                   const std::optional<Error>& /*error*/) {}

}  // namespace ostrel::net
