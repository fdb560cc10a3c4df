#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <ostrel/net/wire_observer.h>

namespace ostrel {

// What `get` and `download` learn from the wire, through net's WireObserver: with -v, every head
// as it went out ("> " lines) and came in ("< " lines) on standard error; for -i and -w, the
// status line of the last response head and the URL of the last request. The values of
// Authorization, Proxy-Authorization, Cookie and Set-Cookie are shown as "<hidden>"
// (Authorization keeps its scheme) unless --show-credentials asks for them.
//
// Threads: the observer calls come on the I/O threads, the accessors on any; a mutex guards the
// state. Ownership: made once by `install` and never destroyed, as net requires of an observer.
class WireTrace final : public net::WireObserver {
 public:
  struct Options {
    bool show = false;             // -v
    bool showCredentials = false;  // --show-credentials
  };

  // Makes the trace and installs it for every transfer from now on; at most once a process.
  static WireTrace& install(Options options);

  void requestHeadSent(std::string_view url, std::string_view head) override;
  void responseHeadLineReceived(std::string_view line) override;

  // "HTTP/1.1 200 OK", "HTTP/2 200": the last status line received, without its line end and
  // trailing blanks; "" when none came (a file URL).
  std::string lastStatusLine() const;
  // The URL of the last request head sent (where redirects led); "" when none went out.
  std::string lastURL() const;

  // One head line as -v shows it: a credential's value hidden unless `showCredentials`.
  static std::string shownLine(std::string_view line, bool showCredentials);
  // Whether a header field (any case) carries a credential that -v hides.
  static bool isCredentialField(std::string_view name);

 private:
  explicit WireTrace(Options options) : options_(options) {}

  const Options options_;
  mutable std::mutex mutex_;
  std::string statusLine_;
  std::string url_;
  // The next response line starts a head: none came yet, or a request or a head's end came last.
  // (A get or download runs one transfer at a time, so its lines never interleave.)
  bool atHeadStart_ = true;
};

}  // namespace ostrel
