/*
 * Maps each URL to the resume data of one unfinished download, behind a single mutex. Entries go
 * in through keep and are moved out by the take methods, so at most one caller gets a given entry
 * and its partial file. The on/off flag is only stored here: keep does not consult it.
 */
#include <ostrel/net/resumption/partial_download_store.h>

#include <unistd.h>

#include <ostrel/net/url.h>

namespace ostrel::net {

const std::shared_ptr<PartialDownloadStore>& PartialDownloadStore::shared() {
  static const auto store = std::make_shared<PartialDownloadStore>();
  return store;
}

bool PartialDownloadStore::keepsPartialDownloads() const {
  std::lock_guard lock(mutex_);
  return keeps_;
}

void PartialDownloadStore::setKeepsPartialDownloads(bool keeps) {
  std::lock_guard lock(mutex_);
  keeps_ = keeps;
}

// URLs as a task sees them, so that a caller's spelling and the task's match.
std::string PartialDownloadStore::keyFor(const std::string& url) {
  const auto parsed = URL::parse(url);
  return parsed ? parsed->absoluteString() : url;
}

void PartialDownloadStore::keep(ResumeData data, std::string recordPath) {
  std::lock_guard lock(mutex_);
  Kept kept{std::move(data), std::move(recordPath)};
  // A copy goes in, so `kept` is still whole for the comparison and the move below when the key is
  // taken.
  auto [entry, added] = entries_.try_emplace(keyFor(kept.data.url), kept);
  if (added)
    return;
  if (entry->second.data.partialFilePath != kept.data.partialFilePath)
    unlink(entry->second.data.partialFilePath.c_str());
  entry->second = std::move(kept);
}

std::optional<ResumeData> PartialDownloadStore::take(const std::string& url) {
  // The record path is dropped here; takeWithRecord is for callers that go on updating it.
  auto kept = takeWithRecord(url);
  if (!kept)
    return std::nullopt;
  return std::move(kept->data);
}

std::optional<PartialDownloadStore::Kept> PartialDownloadStore::takeWithRecord(
    const std::string& url) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(keyFor(url));
  if (found == entries_.end())
    return std::nullopt;
  Kept kept = std::move(found->second);
  entries_.erase(found);
  return kept;
}

}  // namespace ostrel::net
