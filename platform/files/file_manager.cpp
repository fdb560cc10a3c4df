/*
 * Removes, moves and replaces files, returning an error object on failure and nullopt on success.
 * The helpers underneath pass plain errno values, with 0 for success, and the public members turn
 * them into errors. Moving and replacing both go through placeItem, which tries the injected
 * rename first and falls back to a staged copy only when that reports EXDEV.
 */
#include <ostrel/files/file_manager.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include <ostrel/files/file_errors.h>
#include <ostrel/files/staged_copy.h>

namespace ostrel::files {
namespace {

int removeTree(const std::string& path) {
  struct stat status {};
  // lstat looks at the link itself, so a symbolic link to a directory is unlinked and its target
  // stays. A missing path gives ENOENT here, whereas remove_all would report success.
  if (::lstat(path.c_str(), &status) != 0)
    return errno;
  if (!S_ISDIR(status.st_mode))
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return error.value();
}

std::string folderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}

}  // namespace

int systemRename(const std::string& from, const std::string& to, bool replace) {
  if (replace)
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  // Only EINVAL leads to the fallback. EEXIST and EXDEV go straight back to the caller, and
  // placeItem relies on seeing EXDEV.
  if (errno != EINVAL)
    return errno;
  // A file system without RENAME_NOREPLACE: check first, and accept the short race.
  struct stat status {};
  if (::lstat(to.c_str(), &status) == 0)
    return EEXIST;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

FileManager::FileManager(RenameFunction rename) : rename_(std::move(rename)) {}

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

std::optional<foundation::Error> FileManager::removeItem(const std::string& path) {
  if (int error = removeTree(path))
    return removeError(error, path);
  return std::nullopt;
}

std::optional<foundation::Error> FileManager::moveItem(const std::string& from,
                                                       const std::string& to) {
  if (int error = placeItem(from, to, false))
    return moveError(error, from, to);
  return std::nullopt;
}

std::optional<foundation::Error> FileManager::replaceItem(const std::string& from,
                                                          const std::string& to) {
  if (int error = placeItem(from, to, true))
    return moveError(error, from, to);
  return std::nullopt;
}

bool FileManager::fileExists(const std::string& path) const {
  // stat follows links, so a dangling symbolic link counts as missing.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// A rename when both paths are on one file system; otherwise a synced copy renamed into place,
// then the source removed.
int FileManager::placeItem(const std::string& from, const std::string& to, bool replace) const {
  int error = rename_(from, to, replace);
  if (error != EXDEV)
    return error;
  // Checked before copying, since a long copy would be wasted if the rename below then refused the
  // existing item.
  struct stat status {};
  if (!replace && ::lstat(to.c_str(), &status) == 0)
    return EEXIST;
  StagedCopy copy;
  if ((error = copy.make(from, to)) != 0)
    return error;
  if ((error = rename_(copy.item(), to, replace)) != 0)
    return error;
  // The rename is durable once the folder's entry is on disk; a failed flush loses nothing now.
  syncPath(folderOf(to));
  // Comes last, so the source exists until the copy is in place.
  return removeTree(from);
}

}  // namespace ostrel::files
