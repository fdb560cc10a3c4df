#include <ostrel/net/transfer/response_head.h>

#include <ostrel/net/transfer/decimal_number.h>
#include <ostrel/text/utf8.h>

#include <charconv>

namespace ostrel::net::detail {
namespace {

int statusOf(std::string_view statusLine) {
  const auto space = statusLine.find(' ');
  if (space == std::string_view::npos)
    return 0;
  int status = 0;
  const auto digits = statusLine.substr(space + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), status);
  return status;
}

}  // namespace

std::string ResponseHead::fieldText(std::string_view bytes) {
  if (text::isValidUtf8(bytes))
    return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::optional<ResponseHead::End> ResponseHead::take(std::string_view line) {
  if (!listening_)
    return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    status_ = statusOf(line);
    fields_.clear();
  } else if (line.empty()) {
    if (status_ >= 100 && status_ < 200)
      return End::interim;  // its final head follows
    listening_ = false;
    if (status_ >= 300 && status_ < 400 && field("Location"))
      return End::redirect;
    return End::final;
  } else if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
    fields_.back().second += " " + fieldText(trimmedBlanks(line));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    fields_.emplace_back(fieldText(line.substr(0, colon)),
                         fieldText(trimmedBlanks(line.substr(colon + 1))));
  }
  return std::nullopt;
}

void ResponseHead::requestGoingOut() {
  status_ = 0;
  fields_.clear();
  listening_ = true;
  sent_ = true;
}

int64_t ResponseHead::statedLength() const {
  const std::string* length = field("Content-Length");
  return length ? decimalNumber(*length).value_or(-1) : -1;
}

}  // namespace ostrel::net::detail