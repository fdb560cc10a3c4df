/*
 * Parses response heads line by line and tells the transfer when one ends or must be refused.
 * `requestGoingOut` has to come before each hop's lines, because `take` ignores input until then
 * and again once a head has ended. `take` stores the status and fields, and the empty line leads
 * to `endOfHead`, which decides what the head means. The size and field counts run on across hops,
 * while status and fields start afresh.
 */
#include <ostrel/net/transfer/response_head.h>

#include <ostrel/net/transfer/decimal_number.h>
#include <ostrel/text/utf8.h>

#include <charconv>
#include <vector>

namespace ostrel::net::detail {
namespace {

int statusOf(std::string_view statusLine) {
  const auto space = statusLine.find(' ');
  if (space == std::string_view::npos)
    return 0;
  int status = 0;
  const auto digits = statusLine.substr(space + 1);
  // Parsing stops at the first character that is no digit, so "HTTP/1.1 404 Not Found" gives 404.
  // Without digits the status stays 0, which counts as neither interim nor redirect.
  std::from_chars(digits.data(), digits.data() + digits.size(), status);
  return status;
}

// Every value the Content-Length fields state: each field may hold a comma-separated list.
std::vector<std::string_view> statedLengths(const HeaderFields& fields) {
  std::vector<std::string_view> values;
  for (const auto& [name, value] : fields) {
    if (!sameHeaderFieldName(name, "Content-Length"))
      continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      // The views point into the fields' own text, so they hold only while `fields` is unchanged.
      // "5, 7" yields "5" and "7", and an empty value yields one empty entry.
      values.push_back(trimmedBlanks(rest.substr(0, comma)));
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
  }
  return values;
}

// Two length values state the same length: the same decimal number, or the same text.
bool sameLength(std::string_view a, std::string_view b) {
  const auto first = decimalNumber(a);
  const auto second = decimalNumber(b);
  return first && second ? *first == *second : a == b;
}

// The reason for a head that states two lengths; numbers are named, other text is not repeated.
std::string differentLengths(std::string_view a, std::string_view b) {
  std::string reason = "the response states two different lengths in Content-Length";
  if (decimalNumber(a) && decimalNumber(b))
    reason += " (" + std::string(a) + " and " + std::string(b) + ")";
  return reason;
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
      // A code up to 0xFF fits in two UTF-8 bytes, hence the doubled reserve: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::optional<ResponseHead::End> ResponseHead::take(std::string_view line) {
  if (!listening_)
    return std::nullopt;
  // Counted before the line ending is trimmed, so status lines, blank lines and line endings all
  // use up the limit.
  bytes_ += line.size();
  if (bytes_ > kMaxHeadBytes)
    return refuse("the response head is too large (over " + std::to_string(kMaxHeadBytes >> 10) +
                  " KiB)");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  // Tested before anything else, so the first line is taken as the status line whatever it looks
  // like. Clearing the fields here drops those of a 1xx head before the final one.
  if (statusNext_) {
    statusNext_ = false;
    status_ = statusOf(line);
    fields_.clear();
  } else if (line.empty()) {
    return endOfHead();
  } else if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
    // A folded line adds to the byte count but not to the field count.
    fields_.back().second += " " + fieldText(trimmedBlanks(line));
  } else if (++fieldCount_ > kMaxFields) {
    return refuse("the response head is too large (over " + std::to_string(kMaxFields) +
                  " fields)");
  } else {
    addField(line);
  }
  return std::nullopt;
}

void ResponseHead::addField(std::string_view line) {
  // A line without a colon is dropped, though `take` has already counted it as a field.
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    fields_.emplace_back(fieldText(line.substr(0, colon)),
                         fieldText(trimmedBlanks(line.substr(colon + 1))));
  }
}

std::optional<ResponseHead::End> ResponseHead::endOfHead() {
  if (status_ >= 100 && status_ < 200) {
    // listening_ stays true here, so the final head is read without another `requestGoingOut`.
    statusNext_ = true;
    return End::interim;  // its final head follows
  }
  // Checked before the redirect test, so a redirect with conflicting lengths is refused too.
  const auto lengths = statedLengths(fields_);
  for (const auto length : lengths) {
    if (!sameLength(length, lengths.front()))
      return refuse(differentLengths(lengths.front(), length));
  }
  listening_ = false;
  if (status_ >= 300 && status_ < 400 && field("Location"))
    return End::redirect;
  return End::final;
}

std::optional<ResponseHead::End> ResponseHead::refuse(std::string reason) {
  // Later lines are now ignored, so the refusal is reported once.
  listening_ = false;
  refusal_ = std::move(reason);
  return End::refused;
}

void ResponseHead::requestGoingOut() {
  status_ = 0;
  fields_.clear();
  // bytes_ and fieldCount_ are left alone: resetting them would give each redirect a fresh
  // allowance.
  listening_ = true;
  statusNext_ = true;
  sent_ = true;
}

int64_t ResponseHead::statedLength() const {
  // The first value is enough, since a head whose values differ is refused. After `takeFields`
  // there are no fields left and this gives -1.
  const auto lengths = statedLengths(fields_);
  return lengths.empty() ? -1 : decimalNumber(lengths.front()).value_or(-1);
}

}  // namespace ostrel::net::detail
