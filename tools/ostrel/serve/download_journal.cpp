/*
 * Keeps a set of downloads both in memory and as one JSON file each, in a directory guarded by a
 * file lock. open() must get the lock before it constructs the journal, because the constructor
 * removes files that it cannot match to a record. From then on record() writes the file and then
 * the map entry, and ended() takes both away, so the files that remain after a crash are what the
 * next constructor loads. File names are derived from the keys, so a record is found without an
 * index on disk.
 */
#include "serve/download_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ostrel/files/own_file.h>
#include <ostrel/files/whole_file.h>
#include <ostrel/plugin/ChannelProtocol.h>
#include "embedding/call_fields.h"
#include "serve/json_value.h"

namespace ostrel {
namespace {

namespace protocol = plugin::protocol;

constexpr std::string_view kSuffix = ".download";
// Lacks kSuffix, so no record's file name can clash with it.
constexpr const char* kLockName = "lock";

// Hex keeps a key's bytes out of the path syntax: `a/b` becomes 612f62, with no slash in it. Two
// digits for each byte give different keys different names.
std::string hexOf(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : text) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::optional<host::EncodableMap> readArguments(const std::string& path) {
  const auto opening = files::openOwnFile(path, O_RDONLY);
  if (opening.fd < 0)
    return std::nullopt;
  auto text = files::readWholeFile(opening.fd, path);
  ::close(opening.fd);
  const auto* contents = std::get_if<std::string>(&text);
  if (!contents)
    return std::nullopt;
  // The `false` turns exceptions off, so broken JSON comes back as a discarded value instead of
  // throwing out of the constructor.
  const auto json = nlohmann::json::parse(*contents, nullptr, false);
  if (json.is_discarded())
    return std::nullopt;
  auto value = JsonValue::fromJson(json);
  const auto* read = std::get_if<host::EncodableValue>(&value);
  const auto* map = read ? std::get_if<host::EncodableMap>(read) : nullptr;
  return map ? std::optional(*map) : std::nullopt;
}

}  // namespace

std::variant<std::unique_ptr<DownloadJournal>, std::string> DownloadJournal::open(
    const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot make " + dir + ": " + std::strerror(errno);
  const std::string lockPath = dir + "/" + kLockName;
  // O_CLOEXEC keeps the descriptor, and the lock with it, from passing to a program this process
  // executes.
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0)
    return "cannot open " + lockPath + ": " + std::strerror(errno);
  // LOCK_NB makes a held lock fail at once instead of waiting. The kernel drops the lock when its
  // last descriptor closes, also when the process is killed, so a lock file left behind does not
  // block the next start.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(lockFd);
    if (error == EWOULDBLOCK)
      return dir + " is held by another running ostrel serve";
    return "cannot lock " + lockPath + ": " + std::strerror(error);
  }
  return std::unique_ptr<DownloadJournal>(new DownloadJournal(dir, lockFd));
}

// Holding the lock, the journal is the only writer: a file that is neither the lock nor a whole
// record is what a killed host left half-written.
DownloadJournal::DownloadJournal(std::string dir, int lockFd)
    : dir_(std::move(dir)), lockFd_(lockFd) {
  DIR* listing = ::opendir(dir_.c_str());
  if (!listing)
    return;
  // The names are collected before anything is unlinked, so the directory does not change while it
  // is being read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing))
    names.emplace_back(entry->d_name);
  ::closedir(listing);
  for (const auto& name : names) {
    if (name == "." || name == ".." || name == kLockName)
      continue;
    const std::string path = dir_ + "/" + name;
    const auto arguments = name.ends_with(kSuffix) ? readArguments(path) : std::nullopt;
    const auto download = arguments ? downloadOf(*arguments) : std::nullopt;
    // The key inside the file must lead back to this very path. A record under another name would
    // otherwise be loaded, yet ended() would unlink the path made from the key and leave that file
    // behind.
    if (download && recordPath(download->key) == path)
      recorded_.emplace(download->key, *download);
    else
      ::unlink(path.c_str());
  }
}

DownloadJournal::~DownloadJournal() {
  ::close(lockFd_);
}

std::string DownloadJournal::recordPath(const std::string& key) const {
  return dir_ + "/" + hexOf(key) + std::string(kSuffix);
}

std::optional<DownloadJournal::Download> DownloadJournal::downloadOf(
    const host::EncodableMap& arguments) {
  const host::EncodableValue value(arguments);
  const auto* key = stringFieldOf(value, protocol::arg::kKey);
  const auto* url = stringFieldOf(value, protocol::arg::kURL);
  const auto* savePath = stringFieldOf(value, protocol::arg::kSavePath);
  // The fields without which the host would not follow the request to its end.
  if (!key || !url || !stringFieldOf(value, protocol::arg::kMethod) || !savePath ||
      savePath->empty())
    return std::nullopt;
  // The method is required above but gets no field of its own; it stays available in the
  // arguments, which are kept whole.
  return Download{*key, *url, *savePath, arguments};
}

// Returns copies, so the caller can use them without the mutex. Downloads that record() has added
// since the start are included.
std::vector<DownloadJournal::Download> DownloadJournal::unfinished() const {
  std::lock_guard lock(mutex_);
  std::vector<Download> downloads;
  for (const auto& [key, download] : recorded_)
    downloads.push_back(download);
  return downloads;
}

bool DownloadJournal::record(const Download& download) {
  const std::string text = JsonValue::toJson(host::EncodableValue(download.arguments)).dump();
  // A truthy result means failure. The map is left untouched then, so it does not list a download
  // whose record was not written.
  if (files::writeFileAtomically(recordPath(download.key), text))
    return false;
  std::lock_guard lock(mutex_);
  recorded_.insert_or_assign(download.key, download);
  return true;
}

// Lookup and removal happen under one lock, so of several calls for the same key only the first
// gets the download.
std::optional<DownloadJournal::Download> DownloadJournal::ended(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = recorded_.find(key);
  if (found == recorded_.end())
    return std::nullopt;
  ::unlink(recordPath(key).c_str());
  Download download = std::move(found->second);
  recorded_.erase(found);
  return download;
}

}  // namespace ostrel
