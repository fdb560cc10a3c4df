/*
 * Turns the errno value of a failed removal, move, read or save into a Cocoa-domain error with an
 * English sentence. Each public builder maps the errno to a code through cocoaCodeForErrno and
 * picks the sentence by that code, so code and wording agree. The three that concern one path
 * share pathError, which takes the wording function as an argument; a move builds its own error
 * because it has two paths. Either way the POSIX error is attached underneath.
 */
#include <ostrel/files/file_errors.h>

#include <cerrno>
#include <filesystem>
#include <memory>

namespace ostrel::files {
namespace {

// A file name as the platform's messages quote it: “name”.
std::string quotedName(const std::filesystem::path& path) {
  // A path that ends in a slash has an empty last component, so the name comes from its parent:
  // "/tmp/photos/" gives “photos”, just as "/tmp/photos" does.
  std::filesystem::path name =
      path.filename().empty() ? path.parent_path().filename() : path.filename();
  return "\u201c" + name.string() + "\u201d";
}

std::string quotedFolderOf(const std::string& path) {
  return quotedName(std::filesystem::path(path).parent_path());
}

std::string removeMessage(long code, const std::string& path) {
  switch (code) {
    case foundation::CocoaError::fileNoSuchFile:
      return quotedName(path) + " couldn\u2019t be removed because it doesn\u2019t exist.";
    case foundation::CocoaError::fileWriteNoPermission:
      return quotedName(path) +
             " couldn\u2019t be removed because you don\u2019t have permission to access it.";
    default:
      return quotedName(path) + " couldn\u2019t be removed.";
  }
}

// The shared opening names the source item and the destination's folder, not the new name: moving
// /a/x.txt to /b/y.txt when y.txt is there says “x.txt” couldn’t be moved to “b” because an item
// with the same name already exists.
std::string moveMessage(long code, const std::string& from, const std::string& to) {
  std::string movedTo = quotedName(from) + " couldn\u2019t be moved to " + quotedFolderOf(to);
  switch (code) {
    case foundation::CocoaError::fileNoSuchFile:
      return movedTo +
             " because either the former doesn\u2019t exist, or the folder containing the latter "
             "doesn\u2019t exist.";
    case foundation::CocoaError::fileWriteNoPermission:
      return quotedName(from) +
             " couldn\u2019t be moved because you don\u2019t have permission to access " +
             quotedFolderOf(to) + ".";
    case foundation::CocoaError::fileWriteFileExists:
      return movedTo + " because an item with the same name already exists.";
    case foundation::CocoaError::fileWriteOutOfSpace:
      return movedTo + " because there isn\u2019t enough space.";
    default:
      return movedTo + ".";
  }
}

std::string readMessage(long code, const std::string& path) {
  switch (code) {
    case foundation::CocoaError::fileNoSuchFile:
      return "The file " + quotedName(path) +
             " couldn\u2019t be opened because there is no such file.";
    // cocoaCodeForErrno has one permission code for reading and writing alike, so a read refused
    // with EACCES arrives as 513 and has to be matched by the write-named constant.
    case foundation::CocoaError::fileWriteNoPermission:
      return "The file " + quotedName(path) +
             " couldn\u2019t be opened because you don\u2019t have permission to view it.";
    default:
      return "The file " + quotedName(path) + " couldn\u2019t be opened.";
  }
}

std::string saveMessage(long code, const std::string& path) {
  switch (code) {
    case foundation::CocoaError::fileNoSuchFile:
      return "The file " + quotedName(path) + " couldn\u2019t be saved in the folder " +
             quotedFolderOf(path) + " because it doesn\u2019t exist.";
    case foundation::CocoaError::fileWriteNoPermission:
      return "You don\u2019t have permission to save the file " + quotedName(path) +
             " in the folder " + quotedFolderOf(path) + ".";
    case foundation::CocoaError::fileWriteOutOfSpace:
      return "The file " + quotedName(path) +
             " couldn\u2019t be saved because there isn\u2019t enough space.";
    // Code 516 also ends here, as it has no sentence of its own for a save.
    default:
      return "The file " + quotedName(path) + " couldn\u2019t be saved.";
  }
}

// Keeps the exact errno, which the Cocoa code loses: EACCES, EPERM and EROFS all become 513 but
// stay distinct here.
std::shared_ptr<const foundation::Error> posixError(int errnoValue) {
  return std::make_shared<const foundation::Error>(foundation::Error::posix(errnoValue));
}

// The error of a failed operation on the one item at `path`, worded by `message` for its code.
foundation::Error pathError(int errnoValue, const std::string& path,
                            std::string (*message)(long code, const std::string& path)) {
  long code = cocoaCodeForErrno(errnoValue);
  return foundation::Error(foundation::NSCocoaErrorDomain, code, message(code, path),
                           {{"NSFilePath", path}}, posixError(errnoValue));
}

}  // namespace

long cocoaCodeForErrno(int errnoValue) {
  switch (errnoValue) {
    case ENOENT:
      return foundation::CocoaError::fileNoSuchFile;
    case EACCES:
    case EPERM:
    case EROFS:
      return foundation::CocoaError::fileWriteNoPermission;
    case EEXIST:
      return foundation::CocoaError::fileWriteFileExists;
    case ENOSPC:
    case EDQUOT:
      return foundation::CocoaError::fileWriteOutOfSpace;
    // Whatever has no case of its own ends here, EIO and ENOTEMPTY for instance, and gets the
    // message functions' plain sentence without a reason.
    default:
      return foundation::CocoaError::fileWriteUnknown;
  }
}

foundation::Error removeError(int errnoValue, const std::string& path) {
  return pathError(errnoValue, path, removeMessage);
}

foundation::Error moveError(int errnoValue, const std::string& from, const std::string& to) {
  long code = cocoaCodeForErrno(errnoValue);
  // NSFilePath is the source, even when the destination caused the failure.
  return foundation::Error(
      foundation::NSCocoaErrorDomain, code, moveMessage(code, from, to),
      {{"NSSourceFilePathErrorKey", from}, {"NSDestinationFilePath", to}, {"NSFilePath", from}},
      posixError(errnoValue));
}

foundation::Error readError(int errnoValue, const std::string& path) {
  return pathError(errnoValue, path, readMessage);
}

foundation::Error saveError(int errnoValue, const std::string& path) {
  return pathError(errnoValue, path, saveMessage);
}

}  // namespace ostrel::files
