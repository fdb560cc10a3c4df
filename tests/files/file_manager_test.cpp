/*
 * Checks removing, moving and replacing items through FileManager, both by what is left on disk
 * and by the error handed back. Ordinary cases use the default manager inside a temporary folder.
 * Cases between file systems build their own manager around a rename function that answers EXDEV
 * for the source, which sends the manager down its copying path without a second mount. Success is
 * an empty optional, so a failing case first asserts that an Error came back and then looks into
 * its code, its underlying POSIX error and its user info.
 */
#include <ostrel/files/file_manager.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/testserver/temp_directory.h>
#include "fixtures/reading.h"

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no set order, so the names are sorted to compare with a literal list.
// Subfolders are not entered, but a temporary item left directly in the folder would show up.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the first value stored under the key. An absent key gives nullopt, which a comparison
// with a string reports as a plain mismatch.
std::optional<std::string> userInfoValue(const foundation::Error& error, const std::string& key) {
  for (const auto& [name, value] : error.userInfo()) {
    if (name == key)
      return value;
  }
  return std::nullopt;
}

// Acts out a source on another file system: renaming `source` fails with EXDEV; every other
// rename goes to the system, or fails with `laterFailure` when that is set.
struct OtherFileSystem {
  explicit OtherFileSystem(std::string sourcePath, int failure = 0)
      : source(std::move(sourcePath)), laterFailure(failure) {}

  // Compared as an exact string, so it must be spelled just as the path reaches the rename
  // function.
  std::string source;
  int laterFailure;
  // The source of each rename asked for, in order and with the refused ones included, so its size
  // tells how far a move got.
  std::vector<std::string> renamedFrom;

  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive the manager that uses it.
  RenameFunction function() {
    return [this](const std::string& from, const std::string& to, bool replace) {
      renamedFrom.push_back(from);
      // Failures are returned as errno values; EXDEV is what rename(2) reports for paths on
      // different file systems.
      if (from == source)
        return EXDEV;
      if (laterFailure != 0)
        return laterFailure;
      return systemRename(from, to, replace);
    };
  }
};

class FileManagerTest : public ::testing::Test {
 protected:
  fixtures::TempDirectory dir;
  FileManager& manager = FileManager::defaultManager();
};

TEST_F(FileManagerTest, RemovesFilesAndDirectoryTrees) {
  std::string file = dir.write("file", "x");
  fs::create_directories(dir.file("tree/inner"));
  dir.write("tree/inner/leaf", "y");
  // The link's target does not exist, so removing the tree has to delete the link itself and not
  // follow it.
  fs::create_symlink("/nonexistent", dir.file("tree/link"));

  EXPECT_TRUE(manager.fileExists(file));
  EXPECT_EQ(manager.removeItem(file), std::nullopt);
  EXPECT_EQ(manager.removeItem(dir.file("tree")), std::nullopt);
  EXPECT_FALSE(manager.fileExists(file));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST_F(FileManagerTest, RemovingAMissingItemIsNoSuchFile) {
  std::string path = dir.file("missing");
  std::optional<foundation::Error> error = manager.removeItem(path);
  ASSERT_TRUE(error.has_value());
  // The sentence names only the last path component, and the description holds it twice: after the
  // code and as NSLocalizedDescription.
  const std::string message =
      "\u201cmissing\u201d couldn\u2019t be removed because it doesn\u2019t exist.";
  EXPECT_EQ(error->description(),
            "Error Domain=NSCocoaErrorDomain Code=4 \"" + message +
                "\" UserInfo={NSUnderlyingError={Error Domain=NSPOSIXErrorDomain Code=2 \"No such "
                "file or directory\"}, NSFilePath=" +
                path + ", NSLocalizedDescription=" + message + "}");
}

TEST_F(FileManagerTest, MovesWithinAFileSystem) {
  std::string from = dir.write("from", "payload");
  fs::create_directory(dir.file("folder"));
  EXPECT_EQ(manager.moveItem(from, dir.file("folder/to")), std::nullopt);
  EXPECT_EQ(fixtures::fileContents(dir.file("folder/to")), "payload");
  EXPECT_FALSE(manager.fileExists(from));
}

// A plain rename(2) would replace the existing file, so the contents of both files are checked
// along with the error.
TEST_F(FileManagerTest, AMoveNeverOverwrites) {
  std::string from = dir.write("from", "new");
  std::string to = dir.write("to", "old");
  std::optional<foundation::Error> error = manager.moveItem(from, to);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), 516);
  EXPECT_EQ(error->underlyingError()->code(), EEXIST);
  EXPECT_EQ(fixtures::fileContents(to), "old");
  EXPECT_EQ(fixtures::fileContents(from), "new");
}

// A missing source and a missing destination folder both end in ENOENT and code 4; the two paths
// in the user info show which move it was.
TEST_F(FileManagerTest, MovingFromOrIntoNothingIsNoSuchFile) {
  std::string existing = dir.write("existing", "x");
  const std::pair<std::string, std::string> moves[] = {
      {dir.file("missing"), dir.file("to")},
      {existing, dir.file("no-folder/to")},
  };
  for (const auto& [from, to] : moves) {
    std::optional<foundation::Error> error = manager.moveItem(from, to);
    ASSERT_TRUE(error.has_value()) << from << " -> " << to;
    EXPECT_EQ(error->domain(), foundation::NSCocoaErrorDomain);
    EXPECT_EQ(error->code(), 4);
    EXPECT_EQ(error->underlyingError()->code(), ENOENT);
    EXPECT_EQ(userInfoValue(*error, "NSFilePath"), from);
    EXPECT_EQ(userInfoValue(*error, "NSDestinationFilePath"), to);
  }
  EXPECT_EQ(fixtures::fileContents(existing), "x");
}

TEST_F(FileManagerTest, ReplacesAnExistingFile) {
  std::string from = dir.write("from", "new");
  std::string to = dir.write("to", "old");
  EXPECT_EQ(manager.replaceItem(from, to), std::nullopt);
  EXPECT_EQ(fixtures::fileContents(to), "new");
  EXPECT_FALSE(manager.fileExists(from));
}

TEST_F(FileManagerTest, AFailedReplacementLeavesTheDestination) {
  std::string from = dir.write("from", "new");
  // A file cannot be renamed over a directory, so the replacement fails in the system call and
  // gets the general code 512.
  fs::create_directory(dir.file("to"));
  dir.write("to/kept", "old");
  std::optional<foundation::Error> error = manager.replaceItem(from, dir.file("to"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), 512);
  EXPECT_EQ(fixtures::fileContents(dir.file("to/kept")), "old");
  EXPECT_EQ(fixtures::fileContents(from), "new");
}

TEST_F(FileManagerTest, AcrossFileSystemsAMoveCopiesSyncsAndRenamesIntoPlace) {
  std::string from = dir.write("from", std::string(3 << 20, 'z'));
  ::chmod(from.c_str(), 0640);
  fs::create_directory(dir.file("folder"));
  OtherFileSystem other(from);
  FileManager crossing(other.function());

  EXPECT_EQ(crossing.moveItem(from, dir.file("folder/to")), std::nullopt);
  EXPECT_EQ(fixtures::fileContents(dir.file("folder/to")), std::string(3 << 20, 'z'));
  // The 0640 set on the source is owner read and write plus group read. A rename keeps the mode by
  // itself, but a copy has to be given it.
  EXPECT_EQ(fs::status(dir.file("folder/to")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(crossing.fileExists(from));
  // The temporary folder that held the copy must be gone as well.
  EXPECT_EQ(namesIn(dir.file("folder")), std::vector<std::string>{"to"});
  // The first rename is the refused one from the source, the second moves the finished copy to its
  // final name.
  ASSERT_EQ(other.renamedFrom.size(), 2u);
  // The copy waits in a temporary folder inside the destination's own folder. That puts both on
  // one file system, so the last rename can complete the move in one step.
  EXPECT_EQ(fs::path(other.renamedFrom[1]).parent_path().parent_path(), dir.file("folder"));
}

TEST_F(FileManagerTest, AcrossFileSystemsADirectoryTreeMovesWhole) {
  fs::create_directories(dir.file("tree/inner"));
  dir.write("tree/inner/leaf", "leaf");
  fs::create_symlink("inner/leaf", dir.file("tree/link"));
  OtherFileSystem other(dir.file("tree"));
  FileManager crossing(other.function());

  EXPECT_EQ(crossing.moveItem(dir.file("tree"), dir.file("moved")), std::nullopt);
  EXPECT_EQ(fixtures::fileContents(dir.file("moved/inner/leaf")), "leaf");
  // The link is copied as a link with its relative target unchanged, so it points into the moved
  // tree and not back to the source.
  EXPECT_EQ(fs::read_symlink(dir.file("moved/link")), "inner/leaf");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"moved"});
}

TEST_F(FileManagerTest, AcrossFileSystemsAnExistingDestinationStopsTheMoveBeforeCopying) {
  std::string from = dir.write("from", "new");
  std::string to = dir.write("to", "old");
  OtherFileSystem other(from);
  // The rename answers EXDEV before the system can notice the existing file, so the manager has to
  // look for it by itself.
  FileManager crossing(other.function());

  std::optional<foundation::Error> error = crossing.moveItem(from, to);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), 516);
  // One rename means that the move stopped there; a finished copy would have led to a second.
  EXPECT_EQ(other.renamedFrom.size(), 1u);
  EXPECT_EQ(fixtures::fileContents(to), "old");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"from", "to"}));
}

TEST_F(FileManagerTest, AcrossFileSystemsAFailedReplacementLeavesNoTraces) {
  std::string from = dir.write("from", "new");
  std::string to = dir.write("to", "old");
  // The source's rename gives EXDEV and starts the copy, then the rename of the copy fails with
  // EIO.
  OtherFileSystem other(from, EIO);
  FileManager crossing(other.function());

  std::optional<foundation::Error> error = crossing.replaceItem(from, to);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), 512);
  // The error reports the failure that ended the replacement, not the EXDEV that led to copying.
  EXPECT_EQ(error->underlyingError()->code(), EIO);
  EXPECT_EQ(fixtures::fileContents(to), "old");
  EXPECT_EQ(fixtures::fileContents(from), "new");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"from", "to"}));
}

// One errno and the Cocoa code expected for it. The message is only the end of the expected
// sentence, and stays unused for code 513, whose sentence is worded differently.
struct ErrnoCase {
  int errnoValue;
  long code;
  const char* message;
};

TEST_F(FileManagerTest, MoveErrorsCarryTheCocoaCodeAndMessageForTheirErrno) {
  const std::string into = "\u201cfrom\u201d couldn\u2019t be moved to \u201cfolder\u201d";
  const ErrnoCase cases[] = {
      {ENOENT, 4,
       " because either the former doesn\u2019t exist, or the folder containing the latter "
       "doesn\u2019t exist."},
      {EACCES, 513, ""},
      {EPERM, 513, ""},
      {EROFS, 513, ""},
      {EEXIST, 516, " because an item with the same name already exists."},
      {ENOSPC, 640, " because there isn\u2019t enough space."},
      {EDQUOT, 640, " because there isn\u2019t enough space."},
      {EIO, 512, "."},
      {ENOTEMPTY, 512, "."},
  };
  for (const ErrnoCase& c : cases) {
    // Each rename fails with the errno of the case, so no real files are needed. The function
    // refers to the loop's case, which outlives this manager.
    FileManager failing(
        [&c](const std::string&, const std::string&, bool) { return c.errnoValue; });
    // The message speaks of the folder that would receive the item, so it says folder and not to.
    std::optional<foundation::Error> error = failing.moveItem("/x/from", "/y/folder/to");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), c.code) << c.errnoValue;
    EXPECT_EQ(error->underlyingError()->domain(), foundation::NSPOSIXErrorDomain);
    EXPECT_EQ(error->underlyingError()->code(), c.errnoValue);
    // For EIO this gives the common beginning plus a full stop; for ENOSPC the beginning is
    // followed by the reason.
    std::string expected = c.code == 513
                               ? "\u201cfrom\u201d couldn\u2019t be moved because you "
                                 "don\u2019t have permission to access \u201cfolder\u201d."
                               : into + c.message;
    EXPECT_EQ(error->localizedDescription(), expected) << c.errnoValue;
  }
}

// A real second file system when the machine has one: /dev/shm is often tmpfs.
TEST_F(FileManagerTest, MovesFromAnotherFileSystem) {
  struct stat shm {
  }, tmp{};
  // The device numbers are compared only after both stat calls have succeeded. Equal numbers mean
  // one file system, where a move would never need to copy.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "/dev/shm is not a separate writable file system here";
  }
  // The process id keeps test programs that run at the same time from using the same file.
  std::string from = "/dev/shm/ostrel-files-test-" + std::to_string(::getpid());
  // The temporary stream closes at the end of this statement, so the contents are written out
  // before the move starts.
  std::ofstream(from) << "across";
  EXPECT_EQ(manager.moveItem(from, dir.file("to")), std::nullopt);
  EXPECT_EQ(fixtures::fileContents(dir.file("to")), "across");
  EXPECT_FALSE(manager.fileExists(from));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"to"});
}

}  // namespace
}  // namespace ostrel::files
