#pragma once

#include <string_view>

namespace ostrel::plugin {

// Where the plugin's diagnostic lines go: standard output until a host points them elsewhere.
// Each line is written whole, with its newline, in one write, so lines from different threads
// never interleave.
//
// Threads: any.
class Diagnostics {
 public:
  // Writes `line` and a newline.
  static void writeLine(std::string_view line);
  // From now on lines go to `fd`; -1 discards them. The caller keeps `fd` open.
  static void setFileDescriptor(int fd);
};

}  // namespace ostrel::plugin
