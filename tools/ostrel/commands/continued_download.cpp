#include "commands/continued_download.h"

#include <unistd.h>

#include <cstdio>

#include <ostrel/files/file_manager.h>
#include <ostrel/net/resumption/partial_download_store.h>
#include <ostrel/net/url.h>

namespace ostrel {
namespace {

// The URL as a task names it, so that this run's and an earlier run's spelling compare.
std::string normalized(const std::string& url) {
  const auto parsed = net::URL::parse(url);
  return parsed ? parsed->absoluteString() : url;
}

}  // namespace

ContinuedDownload::ContinuedDownload(std::string url, std::string path, bool silent)
    : url_(std::move(url)), path_(std::move(path)), silent_(silent) {
  net::PartialDownloadStore::shared()->setKeepsPartialDownloads(true);
}

void ContinuedDownload::offerWhatWasLeft() const {
  auto data = net::ResumeData::readFromFile(resumeDataPath());
  // The bytes are only ever taken from beside PATH, whatever path the file names: a resume file
  // must not be able to point the download at another file to cut and overwrite.
  if (data)
    data->partialFilePath = partialPath();
  if (!data || access(data->partialFilePath.c_str(), W_OK) != 0) {
    say("nothing to continue beside " + path_ + "; starting from the beginning");
    return;
  }
  if (normalized(data->url) != normalized(url_)) {
    say(resumeDataPath() + " was left by a download of " + data->url +
        "; starting from the beginning");
    return;
  }
  say("continuing at byte " + std::to_string(data->offset) + " of " +
      std::to_string(data->expectedTotal));
  net::PartialDownloadStore::shared()->keep(*data);
}

void ContinuedDownload::settle(bool completed) const {
  if (!completed) {
    keepBesidePath();
    return;
  }
  unlink(resumeDataPath().c_str());
  unlink(partialPath().c_str());
}

void ContinuedDownload::keepBesidePath() const {
  auto data = net::PartialDownloadStore::shared()->take(url_);
  if (!data)
    return;
  if (data->partialFilePath != partialPath()) {
    if (auto error = files::FileManager::defaultManager().replaceItem(data->partialFilePath,
                                                                      partialPath())) {
      say("cannot keep the partial file: " + error->localizedDescription());
      unlink(data->partialFilePath.c_str());
      return;
    }
    data->partialFilePath = partialPath();
  }
  if (auto error = data->writeToFile(resumeDataPath())) {
    say("cannot keep the resume data: " + error->localizedDescription());
    return;
  }
  say("kept " + std::to_string(data->offset) + " bytes in " + partialPath() +
      "; run again with --continue to go on");
}

void ContinuedDownload::say(const std::string& line) const {
  if (!silent_)
    std::fprintf(stderr, "ostrel download: %s\n", line.c_str());
}

}  // namespace ostrel
