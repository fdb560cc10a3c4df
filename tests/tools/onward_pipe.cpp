#include "onward_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace ostrel::tools_test {
namespace {

constexpr int kOnwardBytes = 1 << 20;

}  // namespace

OnwardPipe::OnwardPipe(int source) : source_(source) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  onwardRead_ = ends[0];
  onwardWrite_ = ends[1];
  ::fcntl(onwardRead_, F_SETPIPE_SZ, kOnwardBytes);
  ::fcntl(onwardRead_, F_SETFL, O_NONBLOCK);
}

OnwardPipe::~OnwardPipe() {
  ::close(onwardRead_);
  ::close(onwardWrite_);
}

bool OnwardPipe::read(std::vector<uint8_t>& out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    while (::splice(source_, nullptr, onwardWrite_, nullptr, kOnwardBytes,
                    SPLICE_F_NONBLOCK | SPLICE_F_MOVE) > 0) {
    }
    const std::size_t had = out.size();
    out.resize(had + kOnwardBytes);
    const ssize_t got = ::read(onwardRead_, out.data() + had, kOnwardBytes);
    out.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got > 0)
      return true;
    // The onward pipe is empty: wait for the source. Its end is a hang-up with nothing left to
    // read (splice may also return 0 for an empty source whose writer is still there).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd entry{source_, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1 ||
        (entry.revents & POLLIN) == 0) {
      return false;
    }
  }
}

}  // namespace ostrel::tools_test