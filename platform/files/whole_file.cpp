#include <ostrel/files/whole_file.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <ostrel/files/file_errors.h>

namespace files {
namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting whether the last writes reached the file.
  bool closeNow() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      return false;
    contents.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<foundation::Error> writeFileAtomically(const std::string& path,
                                                     std::string_view contents) {
  const std::filesystem::path target(path);
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file with mode 0600.
  Descriptor file(mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0)
    return saveError(errno, path);
  if (!writeAll(file.get(), contents) || fsync(file.get()) != 0 || !file.closeNow() ||
      rename(temporary.c_str(), path.c_str()) != 0) {
    const int failure = errno;
    unlink(temporary.c_str());
    return saveError(failure, path);
  }
  return std::nullopt;
}

std::variant<std::string, foundation::Error> readWholeFile(const std::string& path) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return readError(errno, path);
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return readError(errno, path);
    if (got == 0)
      return contents;
    contents.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace files
