/*
 * Turns the callbacks of one request's URL session into channel events carrying that request's
 * key. A data request posts its response, then its data, and ends in the completion callback. A
 * download reports progress and normally ends when its file is put in place; the completion
 * callback that follows sees the final-event flag and posts nothing more. Both ending callbacks
 * also drop the task from the plugin's records and invalidate the session, so a finished download
 * goes through that cleanup twice.
 */
#include "MyURLSessionDelegate.h"

#include <utility>

#include <ostrel/files/file_manager.h>
#include <ostrel/net/trust.h>
#include "Diagnostics.h"
#include "NumberText.h"
#include "OstrelPluginImpl.h"
#include "OutboundEvents.h"

namespace ostrel::plugin {

MyURLSessionDelegate::MyURLSessionDelegate(std::string requestKey,
                                           std::optional<std::string> destination)
    : key(std::move(requestKey)), savePath(std::move(destination)) {}

void MyURLSessionDelegate::didReceiveResponse(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDataTask>&,
    const std::shared_ptr<const net::URLResponse>& response,
    net::ResponseCompletionHandler completionHandler) {
  // Stored before anything else because each later data event repeats this length as its total.
  expectedContentLength = response->expectedContentLength();
  postEvent(protocol::kOnResponse, responseArguments(key, *response, expectedContentLength));
  // The response event is posted before the transfer is allowed to go on, which keeps it ahead of
  // the data events.
  completionHandler(net::ResponseDisposition::allow);
}

void MyURLSessionDelegate::didReceiveData(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionDataTask>&,
                                          std::vector<uint8_t> data) {
  postEvent(protocol::kOnData, dataArguments(key, expectedContentLength, std::move(data)));
}

void MyURLSessionDelegate::didCompleteWithError(const std::shared_ptr<net::URLSession>& session,
                                                const std::shared_ptr<net::URLSessionTask>& task,
                                                const std::optional<net::Error>& error) {
  // A finished download has had its final event from placing its file.
  if (!finalEventPosted_) {
    // A download that fails before its file arrives has no final event yet, so it is reported here
    // just like a failed data request.
    if (error) {
      postFinalEvent(protocol::kOnError,
                     errorArguments(key, protocol::failureText(error->description())));
    } else {
      postFinalEvent(protocol::kOnComplete, completeArguments(key));
    }
  }
  // The task's real type decides which record is cleared. The task is passed along with the key,
  // so the record can be matched to this very task.
  if (auto* dataTask = dynamic_cast<const net::URLSessionDataTask*>(task.get())) {
    OstrelPluginImpl::forgetTask(key, dataTask);
  } else if (auto* downloadTask = dynamic_cast<const net::URLSessionDownloadTask*>(task.get())) {
    OstrelPluginImpl::forgetTaskDown(key, downloadTask);
  }
  session->finishTasksAndInvalidate();
}

void MyURLSessionDelegate::didReceiveChallenge(const std::shared_ptr<net::URLSession>&,
                                               const net::AuthenticationChallenge& challenge,
                                               net::ChallengeCompletionHandler completionHandler) {
  const std::shared_ptr<const net::ServerTrust>& trust = challenge.protectionSpace().serverTrust();
  // A challenge that carries no server trust is answered without a credential.
  if (!trust) {
    completionHandler(net::AuthChallengeDisposition::useCredential, nullptr);
    return;
  }
  // The evaluation yields the reason a trust fails; the default handling then refuses it.
  if (net::evaluate(*trust)) {
    completionHandler(net::AuthChallengeDisposition::performDefaultHandling, nullptr);
    return;
  }
  // Reached only when the evaluation returned no error, so the credential is made from a trust
  // that has just passed.
  completionHandler(net::AuthChallengeDisposition::useCredential,
                    net::URLCredential::forTrust(trust));
}

void MyURLSessionDelegate::didFinishDownloadingToURL(
    const std::shared_ptr<net::URLSession>& session,
    const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask, const net::URL& location) {
  Diagnostics::writeLine("下载结束");
  Diagnostics::writeLine("location:" + location.absoluteString());
  // An absent save path becomes an empty destination, and the result of the replacement alone
  // decides which final event is sent.
  const std::string destination = savePath.value_or("");
  // One atomic replacement: a file already at the save path stays as it was unless the new one
  // takes its place.
  std::optional<net::Error> failure =
      files::FileManager::defaultManager().replaceItem(location.filePath(), destination);
  if (failure) {
    // The description goes out bare here, whereas a transfer error in didCompleteWithError is
    // wrapped by failureText.
    postFinalEvent(protocol::kOnError, errorArguments(key, failure->description()));
  } else {
    Diagnostics::writeLine("new location:" + destination);
    // Posted only after the replacement succeeded, so whoever receives the event can already open
    // the file at the save path.
    postFinalEvent(protocol::kOnComplete, completeArguments(key));
  }
  OstrelPluginImpl::forgetTaskDown(key, downloadTask.get());
  session->finishTasksAndInvalidate();
}

void MyURLSessionDelegate::didWriteData(const std::shared_ptr<net::URLSession>&,
                                        const std::shared_ptr<net::URLSessionDownloadTask>&,
                                        int64_t, int64_t totalBytesWritten,
                                        int64_t totalBytesExpectedToWrite) {
  // Both counts are converted before dividing, since integer division would give 0 until the end:
  // 50 of 200 bytes gives 0.25. The ratio goes only to the diagnostic line; the event carries the
  // raw counts.
  const double ratio =
      static_cast<double>(totalBytesWritten) / static_cast<double>(totalBytesExpectedToWrite);
  Diagnostics::writeLine("下载进度：" + shortestText(ratio));
  postEvent(protocol::kOnDownload,
            downloadArguments(key, totalBytesWritten, totalBytesExpectedToWrite));
}

void MyURLSessionDelegate::didResumeAtOffset(const std::shared_ptr<net::URLSession>&,
                                             const std::shared_ptr<net::URLSessionDownloadTask>&,
                                             int64_t, int64_t) {}

// Every final event must go through here, because the flag set here is what stops
// didCompleteWithError from sending a second one. This method does not test the flag itself; that
// is left to the caller.
void MyURLSessionDelegate::postFinalEvent(std::string name, host::EncodableMap arguments) {
  finalEventPosted_ = true;
  postEvent(std::move(name), std::move(arguments));
}

}  // namespace ostrel::plugin
