#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <ostrel/net/error.h>

namespace ostrel::net {

// What a download needs to go on where it stopped: the URL it loads, how many bytes of the body
// its partial file holds, the validator that names the version of the resource those bytes
// belong to (a strong ETag, or a Last-Modified date), the total the server announced, and the
// partial file itself. A value type; the partial file belongs to whoever holds the data, and a
// download task started from it takes it over.
struct ResumeData {
  std::string url;
  int64_t offset = 0;
  std::string validator;
  // The whole body's length, -1 when unknown.
  int64_t expectedTotal = -1;
  std::string partialFilePath;

  // A few lines of text ("ostrel-resume-data 1", then one "key value" line per field); nothing
  // when a field holds a line break, which the text cannot carry.
  std::optional<std::string> serialized() const;
  // Nothing when `text` is not what `serialized` writes.
  static std::optional<ResumeData> fromSerialized(std::string_view text);

  // The serialized form in a file readable by its owner only, written atomically and flushed to
  // disk: through PATH.new, the one other file a writer killed on the way may leave (the next
  // write replaces it).
  std::optional<Error> writeToFile(const std::string& path) const;
  // Nothing when the file is missing or malformed, or is not a regular file of the process's
  // user (a symbolic link is not followed).
  static std::optional<ResumeData> readFromFile(const std::string& path);
};

}  // namespace ostrel::net