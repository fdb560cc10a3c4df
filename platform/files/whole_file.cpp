/*
 * Replaces or reads a whole file, reporting failure as an error made for the caller's path. A
 * write carries one failure code through its steps, so the first failure skips the rest and leads
 * to removing the temporary file. Both reads end in the same loop over a descriptor.
 */
#include <ostrel/files/whole_file.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <ostrel/files/descriptor.h>
#include <ostrel/files/file_errors.h>

namespace ostrel::files {

std::optional<foundation::Error> writeFileAtomically(const std::string& path,
                                                     std::string_view contents) {
  const std::filesystem::path target(path);
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // rename cannot cross file systems, hence the target's own directory: "state/a.json" gives
  // "state/.a.json.XXXXXX", whose X's mkostemp overwrites in place.
  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file with mode 0600.
  FileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0)
    return saveError(errno, path);
  int failure = writeAll(file.get(), contents.data(), contents.size());
  if (failure == 0 && fsync(file.get()) != 0)
    failure = errno;
  // Closed before the rename, so an error reported only at close still leaves the target
  // untouched.
  if (failure == 0)
    failure = file.close();
  if (failure == 0 && rename(temporary.c_str(), path.c_str()) != 0)
    failure = errno;
  if (failure != 0) {
    unlink(temporary.c_str());
    return saveError(failure, path);
  }
  return std::nullopt;
}

std::variant<std::string, foundation::Error> readWholeFile(const std::string& path) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return readError(errno, path);
  return readWholeFile(file.get(), path);
}

std::variant<std::string, foundation::Error> readWholeFile(int fd, const std::string& path) {
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any byte arrived, so it is simply repeated.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return readError(errno, path);
    if (got == 0)
      return contents;
    contents.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace ostrel::files
