#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <ostrel/net/url_request.h>

namespace ostrel::net::detail {

// The response head of one hop as its lines arrive from the transport: the status, the fields in
// the order they came (folded continuation lines joined to their field), and each field's text as
// the platform gives it: valid UTF-8 as it is, any other bytes read as ISO-8859-1.
//
// Threads: one thread at a time (the transfer's loop). A plain value.
class ResponseHead {
 public:
  // What the blank line that ends a head means for the transfer.
  enum class End {
    interim,   // a 1xx: the real head follows
    redirect,  // a 3xx with Location, which the transport follows
    final,     // the response
  };

  // Takes one header line as the transport hands it (line ending included or not). Returns
  // what the head is once the line ends it; a status line starts a new head.
  // Lines that come before a hop's request went out (a proxy's answer to CONNECT) or after its
  // head ended (trailers, the body of a redirect) are not its head and are left alone.
  std::optional<End> take(std::string_view line);
  // A hop's request is going out: its head comes next.
  void requestGoingOut();
  // Whether any hop's request has gone out.
  bool requestSent() const { return sent_; }

  int status() const { return status_; }
  const HeaderFields& fields() const { return fields_; }
  // The value of the first field of that name, compared without case.
  const std::string* field(std::string_view name) const { return findField(fields_, name); }
  // The length the head states for its body, or -1 when it states none that can be read.
  int64_t statedLength() const;

  // Field text as the platform gives it: `bytes` when they are valid UTF-8, otherwise each byte
  // read as the ISO-8859-1 character of that number, written in UTF-8.
  static std::string fieldText(std::string_view bytes);

 private:
  int status_ = 0;
  HeaderFields fields_;
  bool listening_ = false;
  bool sent_ = false;
};

}  // namespace ostrel::net::detail