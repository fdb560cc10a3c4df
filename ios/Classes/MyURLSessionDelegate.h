#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/host/encodable_value.h>
#include <ostrel/net/url_session.h>
#include <ostrel/net/url_session_delegate.h>

namespace ostrel::plugin {

// One request's session delegate: turns its task's callbacks into the request's events, places a
// finished download at the save path, answers server-trust challenges, and at the task's end
// forgets the task in its registry and invalidates the session.
//
// Each request ends with exactly one final event ("onComplete" or "onError"): for a download that
// is the outcome of placing its file, and the task's completion adds none after it.
//
// Threads: every callback runs on the session's serial delegate queue, so the fields need no
// lock; events are posted to the platform thread. A callback waits for no other thread's work, so
// the queue lets an I/O loop run a small response's last callbacks itself (OstrelPluginImpl).
// Ownership: held by its session until the session has been invalidated; holds no reference to the
// session, the task or the plugin.
class MyURLSessionDelegate : public net::URLSessionDelegate {
 public:
  // `destination` is where a download's file goes; absent or empty for a data request.
  MyURLSessionDelegate(std::string requestKey, std::optional<std::string> destination);

  void didReceiveResponse(const std::shared_ptr<net::URLSession>& session,
                          const std::shared_ptr<net::URLSessionDataTask>& dataTask,
                          const std::shared_ptr<const net::URLResponse>& response,
                          net::ResponseCompletionHandler completionHandler) override;
  void didReceiveData(const std::shared_ptr<net::URLSession>& session,
                      const std::shared_ptr<net::URLSessionDataTask>& dataTask,
                      std::vector<uint8_t> data) override;
  void didCompleteWithError(const std::shared_ptr<net::URLSession>& session,
                            const std::shared_ptr<net::URLSessionTask>& task,
                            const std::optional<net::Error>& error) override;
  void didReceiveChallenge(const std::shared_ptr<net::URLSession>& session,
                           const net::AuthenticationChallenge& challenge,
                           net::ChallengeCompletionHandler completionHandler) override;
  void didFinishDownloadingToURL(const std::shared_ptr<net::URLSession>& session,
                                 const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
                                 const net::URL& location) override;
  void didWriteData(const std::shared_ptr<net::URLSession>& session,
                    const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
                    int64_t bytesWritten, int64_t totalBytesWritten,
                    int64_t totalBytesExpectedToWrite) override;
  // Resuming changes nothing the Dart side sees.
  void didResumeAtOffset(const std::shared_ptr<net::URLSession>& session,
                         const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
                         int64_t fileOffset, int64_t expectedTotalBytes) override;

  // The request key, stamped on every event.
  std::string key;
  std::optional<std::string> savePath;
  // The expected body length of the latest response, -1 when it stated none; 0 before one.
  int64_t expectedContentLength = 0;

 private:
  // Posts "onComplete" or "onError" and remembers that the request has had its final event.
  void postFinalEvent(std::string name, host::EncodableMap arguments);

  bool finalEventPosted_ = false;
};

}  // namespace ostrel::plugin
