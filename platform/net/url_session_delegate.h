#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <ostrel/net/error.h>
#include <ostrel/net/trust.h>
#include <ostrel/net/url.h>
#include <ostrel/net/url_response.h>

namespace ostrel::net {

class URLSession;
class URLSessionTask;
class URLSessionDataTask;
class URLSessionDownloadTask;

// How a data task goes on after its response head.
enum class ResponseDisposition : int {
  cancel = 0,
  allow = 1,
};

using ResponseCompletionHandler = std::function<void(ResponseDisposition)>;
using ChallengeCompletionHandler =
    std::function<void(AuthChallengeDisposition, std::shared_ptr<URLCredential>)>;

// What a session tells its delegate. Every callback runs on the session's delegate queue, one at
// a time, in order; `didCompleteWithError` comes exactly once per task and is its last callback.
// Each default does what the platform does when a delegate lacks the callback.
//
// Ownership: the session holds its delegate (shared_ptr) until it has been invalidated and has
// made its last callback. Completion handlers may be called on any thread, once; a handler that
// is never called counts as cancel (response) or default handling (challenge) when dropped.
class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;

  // Session level: a server trust or a client-certificate request. Default: default handling.
  virtual void didReceiveChallenge(const std::shared_ptr<URLSession>& session,
                                   const AuthenticationChallenge& challenge,
                                   ChallengeCompletionHandler completionHandler);

  // A data task's response head. Default: allow.
  virtual void didReceiveResponse(const std::shared_ptr<URLSession>& session,
                                  const std::shared_ptr<URLSessionDataTask>& dataTask,
                                  const std::shared_ptr<const URLResponse>& response,
                                  ResponseCompletionHandler completionHandler);

  // A chunk of a data task's body, in order; never empty. Default: nothing.
  virtual void didReceiveData(const std::shared_ptr<URLSession>& session,
                              const std::shared_ptr<URLSessionDataTask>& dataTask,
                              std::vector<uint8_t> data);

  // After each write to a download's temporary file. `totalBytesExpectedToWrite` is -1 when
  // unknown. Default: nothing.
  virtual void didWriteData(const std::shared_ptr<URLSession>& session,
                            const std::shared_ptr<URLSessionDownloadTask>& downloadTask,
                            int64_t bytesWritten, int64_t totalBytesWritten,
                            int64_t totalBytesExpectedToWrite);

  // A download goes on at `fileOffset` of its file (0 when the server sent the whole body again),
  // from resume data or by itself after a broken connection; `expectedTotalBytes` is the whole
  // body's length, -1 when unknown. Default: nothing.
  virtual void didResumeAtOffset(const std::shared_ptr<URLSession>& session,
                                 const std::shared_ptr<URLSessionDownloadTask>& downloadTask,
                                 int64_t fileOffset, int64_t expectedTotalBytes);

  // A download finished: `location` is the temporary file, deleted once this returns.
  virtual void didFinishDownloadingToURL(
      const std::shared_ptr<URLSession>& session,
      const std::shared_ptr<URLSessionDownloadTask>& downloadTask, const URL& location);

  // The task's end: no error on success, the reason otherwise (-999 when cancelled).
  virtual void didCompleteWithError(const std::shared_ptr<URLSession>& session,
                                    const std::shared_ptr<URLSessionTask>& task,
                                    const std::optional<Error>& error);

  // The session's last callback after finishTasksAndInvalidate. Default: nothing.
  virtual void didBecomeInvalidWithError(const std::shared_ptr<URLSession>& session,
                                         const std::optional<Error>& error);
};

}  // namespace ostrel::net