/*
 * Carries an unfinished download from one run to the next through two files beside the target
 * path: the partial bytes and the resume data that describes them. offerWhatWasLeft hands a
 * matching leftover to the shared PartialDownloadStore ahead of the download. settle comes after
 * it and either removes both files or takes what the store kept and puts it beside the path.
 */
#include "continued_download.h"

#include <unistd.h>

#include <cstdio>

#include <ostrel/files/file_manager.h>
#include <ostrel/net/partial_download_store.h>
#include <ostrel/net/url.h>

namespace ostrel {
namespace {

// The URL as a task names it, so that this run's and an earlier run's spelling compare.
std::string normalized(const std::string& url) {
  const auto parsed = net::URL::parse(url);
  return parsed ? parsed->absoluteString() : url;
}

}  // namespace

ContinuedDownload::ContinuedDownload(std::string url, std::string path)
    : url_(std::move(url)), path_(std::move(path)) {
  net::PartialDownloadStore::shared()->setKeepsPartialDownloads(true);
}

void ContinuedDownload::offerWhatWasLeft() const {
  const auto data = net::ResumeData::readFromFile(resumeDataPath());
  // Resume data is of no use without its bytes, so an unreadable partial file counts as nothing
  // left.
  if (!data || access(data->partialFilePath.c_str(), R_OK) != 0) {
    std::fprintf(stderr,
                 "ostrel download: nothing to continue beside %s; starting from the beginning\n",
                 path_.c_str());
    return;
  }
  // The offset belongs to one resource; going on with another URL would join pieces of two
  // different files.
  if (normalized(data->url) != normalized(url_)) {
    std::fprintf(stderr,
                 "ostrel download: %s was left by a download of %s; starting from the beginning\n",
                 resumeDataPath().c_str(), data->url.c_str());
    return;
  }
  std::fprintf(stderr, "ostrel download: continuing at byte %lld of %lld\n",
               static_cast<long long>(data->offset), static_cast<long long>(data->expectedTotal));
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
  // With nothing in the store for this URL, files already beside the path stay as they are.
  auto data = net::PartialDownloadStore::shared()->take(url_);
  if (!data)
    return;
  if (data->partialFilePath != partialPath()) {
    if (auto error = files::FileManager::defaultManager().replaceItem(data->partialFilePath,
                                                                      partialPath())) {
      std::fprintf(stderr, "ostrel download: cannot keep the partial file: %s\n",
                   error->localizedDescription().c_str());
      unlink(data->partialFilePath.c_str());
      return;
    }
    // The next run finds the bytes through this field, so it must name the new place before the
    // resume data is written.
    data->partialFilePath = partialPath();
  }
  if (auto error = data->writeToFile(resumeDataPath())) {
    std::fprintf(stderr, "ostrel download: cannot keep the resume data: %s\n",
                 error->localizedDescription().c_str());
    return;
  }
  std::fprintf(stderr,
               "ostrel download: kept %lld bytes in %s; run again with --continue to go on\n",
               static_cast<long long>(data->offset), partialPath().c_str());
}

}  // namespace ostrel
