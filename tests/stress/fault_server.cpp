/*
 * Plays out scripted answers, good and broken, on one epoll loop. Received bytes gather in a
 * connection's `in` until the request is whole; its path then picks the bytes to send and the
 * Ending that follows them, and writeOut sends them over as many writable events as it takes
 * before finish acts on the Ending. connections_ owns each connection by descriptor, so closing
 * one destroys the object its callers still refer to, and they must return without touching it. A
 * reset outlives its last write, waiting in resetting_ until the socket's send queue is empty.
 */
#include "fault_server.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include <ostrel/net/url.h>

namespace ostrel::stress {
namespace {

constexpr std::size_t kChunk = 4096;
// While a reset waits for its bytes to be taken in, the loop looks again this often.
constexpr int kDrainCheckMs = 2;

// The decimal number that follows `route` in `path`, 0 when there is none.
std::size_t sizeAfter(std::string_view path, std::string_view route) {
  // `path` must begin with `route`. A number too large for size_t also gives 0, since from_chars
  // then leaves `n` alone.
  const std::string_view digits = path.substr(route.size());
  std::size_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

std::string head(std::string_view status, std::string_view framing) {
  std::string text = "HTTP/1.1 ";
  text.append(status).append("\r\nContent-Type: application/octet-stream\r\n");
  text.append(framing).append("\r\nConnection: close\r\n\r\n");
  return text;
}

std::string lengthHead(std::size_t n) {
  return head("200 OK", "Content-Length: " + std::to_string(n));
}

void appendChunks(std::string& out, std::string_view body) {
  // 5000 bytes become a chunk of 4096 under the size line "1000" and one of 904 under "388". The
  // closing zero chunk is left to the caller, so that /badchunk/ can put something else there.
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view piece = body.substr(at, kChunk);
    char size[16];
    const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
    out.append(size, end).append("\r\n").append(piece).append("\r\n");
  }
}

// The value of Content-Length in a request head, 0 when absent.
std::size_t contentLength(std::string_view requestHead) {
  const std::string lower = net::asciiLowercase(requestHead);
  // The leading line break ties the name to the start of a line, so a header that merely ends in
  // "content-length" does not match.
  const std::string_view name = "\r\ncontent-length:";
  const std::size_t at = lower.find(name);
  if (at == std::string::npos)
    return 0;
  std::string_view value = std::string_view(lower).substr(at + name.size());
  // With nothing but spaces the search gives npos; the min keeps remove_prefix within the view.
  value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
  std::size_t n = 0;
  std::from_chars(value.data(), value.data() + value.size(), n);
  return n;
}

}  // namespace

// What follows the last byte of an answer.
enum class Ending { close, reset, hold };

struct FaultServer::Connection {
  int fd = -1;
  std::string in;
  bool answered = false;
  std::string out;
  std::size_t written = 0;
  Ending ending = Ending::close;
};

FaultServer::FaultServer() {
  port_ = loop_.listen("127.0.0.1");
  loop_.start(
      [this](int fd) {
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connections_.emplace(fd, std::move(connection));
      },
      [this](int fd, unsigned events) { onEvent(fd, events); }, [this] { return resetDrained(); });
}

FaultServer::~FaultServer() {
  // The callbacks change connections_ on the loop's thread, so the loop stops before this thread
  // walks the map. The member close() would erase entries during that walk.
  loop_.stop();
  for (auto& [fd, connection] : connections_)
    ::close(fd);
}

std::string FaultServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string_view FaultServer::body(std::size_t n) {
  static const std::string pattern = [] {
    std::string text(kLargestBody, '\0');
    // Letters repeat every 26 bytes but shift by one every 251: byte 251 is 'q', where 'p' would
    // stand without the shift. A lost or doubled 4096-byte chunk therefore changes the content.
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
  }();
  return std::string_view(pattern).substr(0, n);
}

void FaultServer::onEvent(int fd, unsigned events) {
  auto found = connections_.find(fd);
  if (found == connections_.end())
    return;
  Connection& connection = *found->second;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    readRequest(connection);
    // readRequest may have closed and destroyed the connection, so the check goes by descriptor,
    // not through the reference.
    if (!connections_.contains(fd))
      return;
  }
  if (events & EPOLLOUT)
    writeOut(connection);
}

void FaultServer::readRequest(Connection& connection) {
  char buffer[16384];
  const ssize_t n = ::read(connection.fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return;
  if (n <= 0) {
    // The client went away: a held answer ends here, any other was cut short by it.
    close(connection.fd);
    return;
  }
  if (connection.answered)
    return;  // more than one request per connection is not served; the rest is read and dropped
  connection.in.append(buffer, static_cast<std::size_t>(n));
  const std::size_t headEnd = connection.in.find("\r\n\r\n");
  if (headEnd == std::string::npos)
    return;
  const std::string_view requestHead = std::string_view(connection.in).substr(0, headEnd + 2);
  // With the blank line at offset 100 and a Content-Length of 20, 124 bytes must be in. Linux
  // answers a close over unread input with a reset, which would spoil the orderly endings.
  if (connection.in.size() < headEnd + 4 + contentLength(requestHead))
    return;
  const std::size_t targetStart = requestHead.find(' ') + 1;
  const std::size_t targetEnd = requestHead.find(' ', targetStart);
  answer(connection, std::string(requestHead.substr(targetStart, targetEnd - targetStart)));
}

void FaultServer::answer(Connection& connection, const std::string& target) {
  connection.answered = true;
  const std::string_view path = std::string_view(target).substr(0, target.find_first_of("?#"));
  // "/ok/300?n=7" gives the path "/ok/300", the route "/ok/" and n = 300. Without a slash, rfind's
  // npos plus one wraps to 0, the route is empty and the answer is 404.
  const std::string_view route = path.substr(0, path.rfind('/') + 1);
  const std::size_t n = std::min(sizeAfter(path, route), kLargestBody);
  std::string& out = connection.out;
  if (route == "/ok/") {
    out = lengthHead(n);
    out += body(n);
  } else if (route == "/chunked/") {
    out = head("200 OK", "Transfer-Encoding: chunked");
    appendChunks(out, body(n));
    out += "0\r\n\r\n";
  } else if (route == "/reset/") {
    out = lengthHead(n);
    // N must be at least 1 for the body to fall short: 1 promises one byte and sends none, while 0
    // is a complete answer.
    out += body(n / 2);
    connection.ending = Ending::reset;
  } else if (route == "/truncate/") {
    out = lengthHead(n);
    out += body(n / 2);
  } else if (route == "/badchunk/") {
    out = head("200 OK", "Transfer-Encoding: chunked");
    // The cap at kChunk keeps this to a single good chunk; N = 0 leaves only the bad size line.
    appendChunks(out, body(std::min(n, kChunk)));
    out += "zz\r\nnot a chunk\r\n";
  } else if (route == "/stall/") {
    out = lengthHead(n);
    out += body(n / 2);
    connection.ending = Ending::hold;
  } else {
    out = head("404 Not Found", "Content-Length: 0");
  }
  writeOut(connection);
}

void FaultServer::writeOut(Connection& connection) {
  while (connection.written < connection.out.size()) {
    const ssize_t n = ::send(connection.fd, connection.out.data() + connection.written,
                             connection.out.size() - connection.written, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      // `written` keeps the place, and onEvent calls back here once the socket has room.
      if (!watchOutput(connection, true))
        close(connection.fd);
      return;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      close(connection.fd);  // the client is gone
      return;
    }
    connection.written += static_cast<std::size_t>(n);
  }
  // A held or resetting connection stays open with nothing left to write, so writability is
  // dropped from its watch.
  if (!watchOutput(connection, false)) {
    close(connection.fd);
    return;
  }
  finish(connection);
}

void FaultServer::finish(Connection& connection) {
  switch (connection.ending) {
    case Ending::close:
      close(connection.fd);
      return;
    case Ending::reset:
      resetting_.push_back(connection.fd);
      return;
    case Ending::hold:
      return;  // closed when the client closes
  }
}

int FaultServer::resetDrained() {
  std::erase_if(resetting_, [this](int fd) {
    // SIOCOUTQ counts bytes the client's side has not acknowledged. An abortive close discards
    // them, so resetting earlier could cost the client part of the promised half. If the ioctl
    // fails, the reset goes ahead.
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0)
      return false;
    // A zero linger time makes close() send RST instead of FIN.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // These steps repeat close() because that also erases from resetting_, which erase_if is
    // walking here.
    loop_.unwatch(fd);
    ::close(fd);
    connections_.erase(fd);
    return true;
  });
  return resetting_.empty() ? -1 : kDrainCheckMs;
}

bool FaultServer::watchOutput(const Connection& connection, bool output) {
  // Input stays watched in both cases, which is how a held connection learns that its client has
  // left.
  return loop_.watch(connection.fd, EPOLLIN | EPOLLRDHUP | (output ? EPOLLOUT : 0u));
}

void FaultServer::close(int fd) {
  // `fd` is a copy, so it outlives the Connection that the erase destroys.
  loop_.unwatch(fd);
  ::close(fd);
  connections_.erase(fd);
  // The number may come back with the next connection, which must not inherit a pending reset.
  std::erase(resetting_, fd);
}

}  // namespace ostrel::stress
