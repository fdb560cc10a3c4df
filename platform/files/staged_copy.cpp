/*
 * Copies an item into a fresh private directory beside its destination and deletes that directory
 * with the object. make creates the directory and hands the source to copyItem, which picks the
 * copier by file type; copyDirectory calls copyItem again for each entry, so a tree is copied
 * depth first. The helpers return 0 or an errno value, and a failure ends the copy, leaving the
 * partial result to the destructor.
 */
#include <ostrel/files/staged_copy.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <ostrel/files/descriptor.h>

namespace ostrel::files {
namespace {

int copyThroughBuffer(int in, int out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (got == 0)
      return 0;
    if (int error = writeAll(out, buffer.data(), static_cast<size_t>(got)))
      return error;
  }
}

// sendfile copies inside the kernel, sparing a pass through user memory; where the files do not
// allow it (before the first byte), the copy goes through a buffer instead.
int copyContents(int in, int out) {
  bool copiedAny = false;
  for (;;) {
    // A null offset makes sendfile read from and advance the input's own position, so each call,
    // of at most 1 GiB, goes on where the last one stopped, and the buffer fallback starts at byte
    // 0.
    ssize_t sent = ::sendfile(out, in, nullptr, 1 << 30);
    if (sent > 0) {
      copiedAny = true;
      continue;
    }
    if (sent == 0)
      return 0;
    if (errno == EINTR)
      continue;
    if (!copiedAny && (errno == EINVAL || errno == ENOSYS))
      return copyThroughBuffer(in, out);
    return errno;
  }
}

int copyFile(const std::string& from, const std::string& to, mode_t mode) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0)
    return errno;
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0)
    return errno;
  if (int error = copyContents(in.get(), out.get()))
    return error;
  // The file is created 0600 and gets its real mode only once filled. The mask drops the type
  // bits, so 0100644 becomes 0644. The sync follows, to cover both contents and mode.
  if (::fchmod(out.get(), mode & 07777) != 0 || ::fsync(out.get()) != 0)
    return errno;
  return out.close();
}

int copyLink(const std::string& from, const std::string& to) {
  // readlink adds no terminator, so one byte is kept free for it.
  std::vector<char> target(PATH_MAX + 1);
  ssize_t length = ::readlink(from.c_str(), target.data(), target.size() - 1);
  if (length < 0)
    return errno;
  target[static_cast<size_t>(length)] = '\0';
  return ::symlink(target.data(), to.c_str()) == 0 ? 0 : errno;
}

int copyItem(const std::string& from, const std::string& to);

int copyDirectory(const std::string& from, const std::string& to, mode_t mode) {
  // The owner needs write access to add entries, even when the source is 0555; the source's mode
  // is set after the loop.
  if (::mkdir(to.c_str(), 0700) != 0)
    return errno;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(from, error)) {
    std::string name = entry.path().filename().string();
    if (int failure = copyItem(from + "/" + name, to + "/" + name))
      return failure;
  }
  if (error)
    return error.value();
  if (::chmod(to.c_str(), mode & 07777) != 0)
    return errno;
  return syncPath(to);
}

int copyItem(const std::string& from, const std::string& to) {
  struct stat status {};
  if (::lstat(from.c_str(), &status) != 0)
    return errno;
  if (S_ISREG(status.st_mode))
    return copyFile(from, to, status.st_mode);
  if (S_ISDIR(status.st_mode))
    return copyDirectory(from, to, status.st_mode);
  if (S_ISLNK(status.st_mode))
    return copyLink(from, to);
  // Devices, sockets and pipes have no contents that a copy could carry over.
  return ENOTSUP;
}

}  // namespace

StagedCopy::~StagedCopy() {
  if (directory_.empty())
    return;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

int StagedCopy::make(const std::string& from, const std::string& to) {
  struct stat status {};
  if (::lstat(from.c_str(), &status) != 0)
    return errno;
  std::filesystem::path folder = std::filesystem::path(to).parent_path();
  std::string pattern =
      (folder.empty() ? std::string(".") : folder.string()) + "/.ostrel-move-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr)
    return errno;
  // Set before the copy starts, so that the destructor also clears up after a copy that fails.
  directory_ = name.data();
  item_ = directory_ + "/item";
  return copyItem(from, item_);
}

// A read-only open serves both kinds, since a directory cannot be opened for writing.
int syncPath(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace ostrel::files
