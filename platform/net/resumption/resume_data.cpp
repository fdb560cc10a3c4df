/*
 * Turns resume data into a small text record and back, and saves it so that a crash leaves the old
 * record or the new one, not a mix. The text is a magic line followed by one "key value" line per
 * field. Writing goes through a second file that is flushed and then renamed over the record;
 * reading accepts only text with all five fields, each once.
 */
#include <ostrel/net/resumption/resume_data.h>

#include <fcntl.h>
#include <unistd.h>

#include <variant>

#include <ostrel/files/descriptor.h>
#include <ostrel/files/file_errors.h>
#include <ostrel/files/own_file.h>
#include <ostrel/files/whole_file.h>
#include <ostrel/net/transfer/decimal_number.h>

namespace ostrel::net {
namespace {

constexpr std::string_view kMagic = "ostrel-resume-data 1";

bool holdsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> ResumeData::serialized() const {
  // Fields are written unescaped, so a line break in one would read back as another field.
  if (holdsLineBreak(url) || holdsLineBreak(validator) || holdsLineBreak(partialFilePath))
    return std::nullopt;
  std::string text(kMagic);
  text += "\nurl " + url;
  text += "\noffset " + std::to_string(offset);
  text += "\ntotal " + std::to_string(expectedTotal);
  text += "\nvalidator " + validator;
  text += "\npartial " + partialFilePath + "\n";
  return text;
}

std::optional<ResumeData> ResumeData::fromSerialized(std::string_view text) {
  // Only a prefix is checked here; the loop's first newline test refuses a longer version such as
  // "ostrel-resume-data 10".
  if (!text.starts_with(kMagic) || !text.ends_with('\n'))
    return std::nullopt;
  text.remove_prefix(kMagic.size());
  ResumeData data;
  bool seen[5] = {};
  const std::string_view keys[5] = {"url", "offset", "total", "validator", "partial"};
  // Each pass starts at the newline before a field and stops at the one after it, so "\nurl
  // x\noffset 5\n" becomes "\noffset 5\n" and then "\n", which ends the loop. The closing newline
  // also means the find below always succeeds.
  while (text.size() > 1) {
    if (text.front() != '\n')
      return std::nullopt;
    text.remove_prefix(1);
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end);
    // Splitting at the first space keeps spaces inside a path, and an empty validator still passes
    // as "validator ".
    const auto space = line.find(' ');
    if (space == std::string_view::npos)
      return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    // A field never holds a line break: text with a carriage return was not written here.
    if (holdsLineBreak(value))
      return std::nullopt;
    size_t index = 0;
    while (index < 5 && keys[index] != key)
      ++index;
    if (index == 5 || seen[index])
      return std::nullopt;
    seen[index] = true;
    if (key == "url") {
      data.url = std::string(value);
    } else if (key == "offset" || key == "total") {
      auto parsed = decimalNumber(value);
      if (!parsed)
        return std::nullopt;
      (key == "offset" ? data.offset : data.expectedTotal) = *parsed;
    } else if (key == "validator") {
      data.validator = std::string(value);
    } else {
      data.partialFilePath = std::string(value);
    }
  }
  for (bool present : seen) {
    if (!present)
      return std::nullopt;
  }
  // An empty validator and a total of -1 (unknown) are allowed.
  if (data.url.empty() || data.offset < 0 || data.partialFilePath.empty())
    return std::nullopt;
  return data;
}

std::optional<Error> ResumeData::writeToFile(const std::string& path) const {
  auto text = serialized();
  if (!text) {
    return Error(NSCocoaErrorDomain, CocoaError::fileWriteUnknown,
                 "The resume data holds a line break and cannot be saved.", {{"NSFilePath", path}});
  }
  // One fixed name for the new text, made afresh (never through a link planted there), so that a
  // writer killed at any point leaves at most that file, which the next write replaces.
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  files::FileDescriptor file(
      ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0)
    return files::saveError(errno, path);
  int failure = files::writeAll(file.get(), text->data(), text->size());
  // The flush comes before the rename; otherwise a crash could leave the record's name on text
  // that never reached the disk.
  if (failure == 0 && ::fdatasync(file.get()) != 0)
    failure = errno;
  // Closed by hand so that an error from it still stops the rename.
  if (failure == 0)
    failure = file.close();
  if (failure == 0 && ::rename(fresh.c_str(), path.c_str()) != 0)
    failure = errno;
  if (failure != 0) {
    ::unlink(fresh.c_str());
    return files::saveError(failure, path);
  }
  return std::nullopt;
}

std::optional<ResumeData> ResumeData::readFromFile(const std::string& path) {
  const auto opening = files::openOwnFile(path, O_RDONLY);
  if (opening.fd < 0)
    return std::nullopt;
  const files::FileDescriptor file(opening.fd);
  auto read = files::readWholeFile(file.get(), path);
  if (const auto* text = std::get_if<std::string>(&read))
    return fromSerialized(*text);
  return std::nullopt;
}

}  // namespace ostrel::net
