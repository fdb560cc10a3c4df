#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <ostrel/net/url_request.h>

namespace ostrel::net::detail {

// The response head of one hop as its lines arrive from the transport: the status, the fields in
// the order they came (folded continuation lines joined to their field), and each field's text as
// the platform gives it: valid UTF-8 as it is, any other bytes read as ISO-8859-1. Only the first
// line of a hop (or of the head after a 1xx) is its status line: a later line that looks like one
// (`HTTP/1.1 200 OK: x`) is a field, as the transport keeps it.
//
// It refuses what a transfer cannot take: heads larger than kMaxHeadBytes or with more than
// kMaxFields fields (counted over every head of the transfer: 1xx, redirects and the response),
// and a head that states two different Content-Length values.
//
// Threads: one thread at a time (the transfer's loop). A plain value.
class ResponseHead {
 public:
  // Below libcurl's own bound (300 KiB for all heads of a transfer), so that a head too large
  // ends with this reason rather than the transport's.
  static constexpr std::size_t kMaxHeadBytes = std::size_t{256} << 10;
  static constexpr std::size_t kMaxFields = 2000;
  // The longest line libcurl takes: a longer one ends the transfer before it reaches the head.
  static constexpr std::size_t kTransportMaxLine = std::size_t{100} << 10;

  // What a line means for the transfer.
  enum class End {
    interim,   // a 1xx ended: the real head follows
    redirect,  // a 3xx with Location ended, which the transport follows
    final,     // the response's head ended
    refused,   // the head cannot be taken; refusal() says why
  };

  // Takes one header line as the transport hands it (line ending included or not). Returns
  // what the head is once the line ends it, or `refused` once it cannot be taken.
  // Lines that come before a hop's request went out (a proxy's answer to CONNECT) or after its
  // head ended (trailers, the body of a redirect) are not its head and are left alone.
  std::optional<End> take(std::string_view line);
  // A hop's request is going out: its head comes next.
  void requestGoingOut();
  // Whether any hop's request has gone out.
  bool requestSent() const { return sent_; }
  // Whether a hop's head is arriving: its request went out and its end has not come.
  bool arriving() const { return listening_; }

  int status() const { return status_; }
  const HeaderFields& fields() const { return fields_; }
  // Hands the fields over, leaving the head with none, for a caller that reads them no more.
  HeaderFields takeFields() { return std::exchange(fields_, {}); }
  // The value of the first field of that name, compared without case.
  const std::string* field(std::string_view name) const { return findField(fields_, name); }
  // The length the head states for its body, or -1 when it states none that can be read.
  int64_t statedLength() const;
  // Why the head was refused; empty until it is.
  const std::string& refusal() const { return refusal_; }

  // Field text as the platform gives it: `bytes` when they are valid UTF-8, otherwise each byte
  // read as the ISO-8859-1 character of that number, written in UTF-8.
  static std::string fieldText(std::string_view bytes);

 private:
  std::optional<End> endOfHead();
  std::optional<End> refuse(std::string reason);
  void addField(std::string_view line);

  int status_ = 0;
  HeaderFields fields_;
  bool listening_ = false;
  // The next line is a status line: the first of a hop, or the first after a 1xx head.
  bool statusNext_ = false;
  bool sent_ = false;
  std::size_t bytes_ = 0;
  std::size_t fieldCount_ = 0;
  std::string refusal_;
};

}  // namespace ostrel::net::detail
