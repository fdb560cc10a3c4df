/*
 * Opens a file first and then judges the open descriptor rather than the path, so swapping the
 * name between check and use changes nothing. A descriptor that fails a check is closed, and fd
 * stays -1.
 */
#include <ostrel/files/own_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::files {

OwnFileOpening openOwnFile(const std::string& path, int flags) {
  OwnFileOpening opening;
  // Non-blocking, so that a FIFO planted at the name cannot hold the open.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link sets both fields: error holds ELOOP and refusal the reason.
    opening.error = errno;
    if (errno == ELOOP)
      opening.refusal = "it is a symbolic link";
    else if (errno == EISDIR)
      opening.refusal = "it is not a regular file";
    return opening;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    opening.error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    opening.refusal = "it is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    opening.refusal = "it belongs to another user";
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    opening.error = errno;
  } else {
    opening.fd = fd;
    return opening;
  }
  ::close(fd);
  return opening;
}

}  // namespace ostrel::files
