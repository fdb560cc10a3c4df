#include <ostrel/testserver/holding_server.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace fixtures {
namespace {

constexpr int kMaxEvents = 256;

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("HoldingServer: " + what + ": " + std::strerror(errno));
}

const std::string& answer() {
  static const std::string text =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(HoldingServer::kAnnouncedLength) + "\r\n\r\n" +
      std::string(HoldingServer::kSentLength, 'x');
  return text;
}

}  // namespace

HoldingServer::HoldingServer(const std::vector<std::string>& addresses)
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), stop_(eventfd(0, EFD_CLOEXEC)) {
  if (epoll_ < 0 || stop_ < 0)
    throw failure("epoll_create1 or eventfd");
  watch(stop_, EPOLLIN);
  for (const auto& address : addresses)
    listenOn(address);
  thread_ = std::thread([this] { serve(); });
}

HoldingServer::~HoldingServer() {
  const uint64_t one = 1;
  if (write(stop_, &one, sizeof one) == sizeof one)
    thread_.join();
  else
    thread_.detach();  // cannot happen for a fresh eventfd; never join a thread that won't stop
  for (const auto& entry : connections_)
    close(entry.first);
  for (int fd : listeners_)
    close(fd);
  close(stop_);
  close(epoll_);
}

std::size_t HoldingServer::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool HoldingServer::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ == count; });
}

void HoldingServer::watch(int fd, unsigned events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
    throw failure("epoll_ctl");
}

void HoldingServer::listenOn(const std::string& address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      (ntohl(where.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("HoldingServer: not an IPv4 loopback address: " + address);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw failure("socket");
  listeners_.push_back(fd);
  socklen_t length = sizeof where;
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 4096) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    throw failure("listening on " + address);
  }
  urls_.push_back("http://" + address + ":" + std::to_string(ntohs(where.sin_port)) + "/held");
  watch(fd, EPOLLIN);
}

void HoldingServer::serve() {
  epoll_event events[kMaxEvents];
  for (;;) {
    const int ready = epoll_wait(epoll_, events, kMaxEvents, -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_)
        return;
      if (connections_.count(fd))
        readFrom(fd);
      else
        acceptOn(fd);
    }
  }
}

void HoldingServer::acceptOn(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;  // EAGAIN: no more waiting; anything else: the client gave up first
    connections_.emplace(fd, Connection{});
    watch(fd, EPOLLIN | EPOLLRDHUP);
  }
}

void HoldingServer::readFrom(int fd) {
  Connection& connection = connections_.at(fd);
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got < 0 && errno == EAGAIN)
    return;
  if (got <= 0) {
    const bool wasHeld = connection.answered;
    connections_.erase(fd);
    close(fd);  // also takes it out of the epoll set
    if (wasHeld)
      changeHeld(false);
    return;
  }
  if (connection.answered)
    return;  // a held connection's further bytes are ignored
  connection.request.append(buffer, static_cast<std::size_t>(got));
  if (connection.request.find("\r\n\r\n") == std::string::npos)
    return;
  // A fresh connection's send buffer takes the whole answer in one write; a connection that
  // cannot take it is closed, which its client sees as a failed request.
  const std::string& text = answer();
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    connections_.erase(fd);
    close(fd);
    return;
  }
  connection.answered = true;
  connection.request.clear();
  changeHeld(true);
}

void HoldingServer::changeHeld(bool more) {
  {
    std::lock_guard lock(mutex_);
    held_ = more ? held_ + 1 : held_ - 1;
  }
  changed_.notify_all();
}

}  // namespace fixtures
