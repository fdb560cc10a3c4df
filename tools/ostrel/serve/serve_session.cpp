/*
 * Runs a mode's input loop, drains the output after it, and ends either once the state is idle or
 * after cancelling what still runs. With a journal, an outgoing request for a download is recorded
 * before it is sent and settled after it ends; without one, both steps do nothing.
 */
#include "serve/serve_session.h"

#include <ostrel/plugin/ChannelProtocol.h>
#include <chrono>
#include <utility>

#include <ostrel/dispatch/main_queue.h>
#include "commands/continued_download.h"

namespace ostrel {

namespace protocol = plugin::protocol;

ServeSession::ServeSession(int out, PluginHost::MessageReceiver onMessage)
    : output_(out), host_(std::move(onMessage)) {}

int ServeSession::run(const std::function<int()>& serveInput) {
  const int exitCode = serveInput();
  output_.drain();
  return exitCode;
}

int ServeSession::finish(int exitCode) {
  return state_.waitUntilIdle() ? exitCode : interrupt();
}

int ServeSession::interrupt() {
  // The keys come back as a copy, so the state's lock is not held while the cancels are sent.
  for (const auto& key : state_.runningKeys()) {
    endpoint().invokeAsync(PluginHost::kChannel, protocol::kCancel,
                           host::EncodableMap{{protocol::arg::kKey, key}},
                           [](host::ReplyOutcome) {});
  }
  // The cancels bypass `callSending`, so this waits for earlier replies and the requests' own
  // ends, five seconds at most. The result is ignored, since the exit code is 130 either way.
  state_.waitUntilIdle(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 130;
}

void ServeSession::keepDownloadsIn(std::unique_ptr<DownloadJournal> journal) {
  journal_ = std::move(journal);
}

std::vector<DownloadJournal::Download> ServeSession::unfinishedDownloads() const {
  return journal_ ? journal_->unfinished() : std::vector<DownloadJournal::Download>{};
}

void ServeSession::callGoingOut(const std::string& channel, const host::MethodCall& call,
                                bool restored) {
  if (!journal_ || channel != PluginHost::kChannel || call.method() != protocol::kRequest)
    return;
  const auto* arguments = std::get_if<host::EncodableMap>(&call.arguments());
  const auto download = arguments ? DownloadJournal::downloadOf(*arguments) : std::nullopt;
  // A download that the journal does not take gets no partial file prepared either.
  if (!download || !journal_->record(*download))
    return;
  ContinuedDownload(download->url, download->savePath, true).prepare(restored);
}

void ServeSession::requestEnded(const std::string& key, bool completed) {
  if (!journal_)
    return;
  // The output's flush of this pass was posted to the platform queue before this.
  dispatch::mainQueue().async([this, key, completed] { settleDownload(key, completed); });
}

void ServeSession::settleDownload(const std::string& key, bool completed) {
  // When the journal gives no download for the key, there is nothing to settle.
  if (const auto download = journal_->ended(key))
    ContinuedDownload(download->url, download->savePath, true).settle(completed);
}

}  // namespace ostrel
