#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace ostrel {

// How a serve mode's reading of its input stopped: the input ended, Ctrl-C came, or the mode
// refused a chunk.
enum class InputEnd { end, interrupted, refused };

// A serve mode's input, read on the platform thread: dispatch's main queue watches `fd`, and
// each time it is readable one read (up to 256 KiB) goes to `consume` there, which sends the
// calls it holds as the Dart side, from the thread that runs them; no call waits for another
// thread to pick it up. Returns once the input has ended (a read error ends it too, as it did
// when the tool read on a thread of its own), `consume` has returned false, or Ctrl-C came
// first; reading has stopped then and `consume` is not called again.
//
// Memory: the platform thread reads only between items, and again only once it has run
// MainQueue::kPendingLimit items and no more than that are queued (or it ran out). So what one
// read sends (at most 256 KiB of calls) is mostly done before the next read, and while the
// output is backed up the platform thread waits inside its write and reads nothing.
//
// Threads: call off the platform thread (the tool's main thread waits here); `consume` runs on
// the platform thread, and everything it did is visible to the caller once this returns.
InputEnd readUntilEnd(int fd, const std::function<bool(std::span<const uint8_t> chunk)>& consume);

}  // namespace ostrel
