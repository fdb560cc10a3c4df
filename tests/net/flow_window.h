#pragma once

#include <chrono>

#include <ostrel/net/transfer/curl_transfer.h>
#include "session_recorder.h"

namespace ostrel::net::testing {

// Waits until a data task whose delegate stopped taking body has filled its window (to within a
// chunk) and so been stopped by flow control.
inline bool windowFilled(std::chrono::milliseconds timeout = 20s) {
  using detail::Transfer;
  return eventually(
      [] {
        return Transfer::peakUndeliveredBytes() >= Transfer::kMaxUndelivered - Transfer::kMaxChunk;
      },
      timeout);
}

}  // namespace ostrel::net::testing