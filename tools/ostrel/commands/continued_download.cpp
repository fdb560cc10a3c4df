#include "commands/continued_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <ostrel/files/file_manager.h>
#include <ostrel/files/own_file.h>
#include <ostrel/net/resumption/partial_download_store.h>
#include <ostrel/net/url.h>

namespace ostrel {
namespace {

// The URL as a task names it, so that this run's and an earlier run's spelling compare.
std::string normalized(const std::string& url) {
  const auto parsed = net::URL::parse(url);
  return parsed ? parsed->absoluteString() : url;
}

// Why the file at `path` is not taken ("" when it is, or when nothing is there).
std::string refusalOf(const std::string& path) {
  const auto opening = files::openOwnFile(path, O_RDONLY);
  if (opening.fd >= 0)
    ::close(opening.fd);
  return opening.refusal;
}

}  // namespace

ContinuedDownload::ContinuedDownload(std::string url, std::string path, bool silent)
    : url_(std::move(url)), path_(std::move(path)), silent_(silent) {
  net::PartialDownloadStore::shared()->setKeepsPartialDownloads(true);
}

void ContinuedDownload::prepare(bool continues) const {
  auto data = continues ? whatWasLeft() : std::nullopt;
  if (!data)
    data = freshPartial();
  if (data)
    net::PartialDownloadStore::shared()->keep(*data, resumeDataPath());
}

std::optional<net::ResumeData> ContinuedDownload::whatWasLeft() const {
  const std::string starting = "; starting from the beginning";
  for (const auto& path : {resumeDataPath(), partialPath()}) {
    if (const auto refusal = refusalOf(path); !refusal.empty()) {
      say(path + " is not used: " + refusal + starting);
      return std::nullopt;
    }
  }
  auto data = net::ResumeData::readFromFile(resumeDataPath());
  // The bytes are only ever taken from beside PATH, whatever path the file names: a resume file
  // must not be able to point the download at another file to cut and overwrite.
  if (data)
    data->partialFilePath = partialPath();
  // A record without bytes, or without a validator to match them to the server's version, has
  // nothing to go on from.
  if (!data || data->offset == 0 || data->validator.empty() ||
      access(data->partialFilePath.c_str(), W_OK) != 0) {
    say("nothing to continue beside " + path_ + starting);
    return std::nullopt;
  }
  if (normalized(data->url) != normalized(url_)) {
    say(resumeDataPath() + " was left by a download of " + data->url + starting);
    return std::nullopt;
  }
  say("continuing at byte " + std::to_string(data->offset) + " of " +
      std::to_string(data->expectedTotal));
  return data;
}

// An empty partial file made afresh at its name (whatever was there, a link included, is
// removed, never followed), for the download to write from its first byte. Nothing when it
// cannot be made: the download then keeps its bytes in a temporary file until it ends.
std::optional<net::ResumeData> ContinuedDownload::freshPartial() const {
  removeRecord();
  ::unlink(partialPath().c_str());
  const int fd =
      ::open(partialPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::nullopt;  // the download's end says what is wrong with PATH, if anything
  ::close(fd);
  return net::ResumeData{url_, 0, "", -1, partialPath()};
}

void ContinuedDownload::removeRecord() const {
  ::unlink(resumeDataPath().c_str());
  ::unlink((resumeDataPath() + ".new").c_str());
}

void ContinuedDownload::settle(bool completed) const {
  if (!completed) {
    keepBesidePath();
    return;
  }
  removeRecord();
  ::unlink(partialPath().c_str());
}

void ContinuedDownload::keepBesidePath() const {
  auto data = net::PartialDownloadStore::shared()->take(url_);
  if (!data || data->offset == 0) {
    // Nothing to go on from: no record names bytes the download did not keep.
    removeRecord();
    if (data)
      ::unlink(data->partialFilePath.c_str());
    return;
  }
  if (data->partialFilePath != partialPath()) {
    if (auto error = files::FileManager::defaultManager().replaceItem(data->partialFilePath,
                                                                      partialPath())) {
      say("cannot keep the partial file: " + error->localizedDescription());
      ::unlink(data->partialFilePath.c_str());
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
