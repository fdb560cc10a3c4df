#pragma once

#include <string_view>

namespace ostrel::net {

// Sees the HTTP heads of every transfer as they go over the wire: each request head as sent
// (default fields, cookies, Host and proxy CONNECTs included, exactly as written) and each line of
// each response head as received (every hop, 1xx and a proxy's CONNECT answer included). It is
// for a program that shows its traffic, as a command-line tool's verbose mode does.
//
// Off by default. While no observer is installed, transfers do not turn on libcurl's debug
// output at all, so the hook costs one atomic load per transfer. An observer applies to transfers
// set up after it is installed.
//
// Threads: the calls come on the I/O threads, several at once when transfers run in parallel, so
// an observer must be thread-safe; it must return quickly and never call back into net.
// Ownership: the observer must outlive every transfer, in practice the process: it is not copied,
// and installing nullptr stops new transfers from using it, not those already running.
class WireObserver {
 public:
  virtual ~WireObserver() = default;
  // A request head as sent to `url` (the hop's URL), its lines with their CRLF, the blank line
  // included. The text may hold credentials (Authorization, Cookie): showing them is the
  // observer's decision.
  virtual void requestHeadSent(std::string_view url, std::string_view head) = 0;
  // One line of a response head as received, its line end included.
  virtual void responseHeadLineReceived(std::string_view line) = 0;
};

void installWireObserver(WireObserver* observer);
WireObserver* installedWireObserver();

}  // namespace ostrel::net
