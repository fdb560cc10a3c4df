#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace ostrel::tools_test {

// A reader that does not read its source directly: it splices what the source pipe holds onward
// into a pipe of its own (1 MiB), as full as it gets, and only then reads from there. Pages that
// a writer moved into the source by reference therefore sit in two pipes before they are read.
// One thread uses it; the caller keeps `source` open.
class OnwardPipe {
 public:
  explicit OnwardPipe(int source);
  ~OnwardPipe();
  OnwardPipe(const OnwardPipe&) = delete;
  OnwardPipe& operator=(const OnwardPipe&) = delete;

  // Appends the next bytes to `out`; false once the source has ended and everything is read, or
  // at the deadline.
  bool read(std::vector<uint8_t>& out, std::chrono::steady_clock::time_point deadline);

 private:
  int source_;
  int onwardRead_ = -1, onwardWrite_ = -1;
};

}  // namespace ostrel::tools_test