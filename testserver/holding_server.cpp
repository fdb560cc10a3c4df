#include <ostrel/testserver/holding_server.h>

#include <unistd.h>

#include <cerrno>

namespace ostrel::fixtures {
namespace {

const std::string& answer() {
  static const std::string text =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(HoldingServer::kAnnouncedLength) + "\r\n\r\n" +
      std::string(HoldingServer::kSentLength, 'x');
  return text;
}

}  // namespace

HoldingServer::HoldingServer(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses)
    urls_.push_back("http://" + address + ":" + std::to_string(loop_.listen(address)) + "/held");
  loop_.start([this](int fd) { connections_.emplace(fd, Connection{}); },
              [this](int fd, unsigned) { readFrom(fd); });
}

HoldingServer::~HoldingServer() {
  loop_.stop();
  for (const auto& entry : connections_)
    close(entry.first);
}

std::size_t HoldingServer::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool HoldingServer::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ == count; });
}

void HoldingServer::readFrom(int fd) {
  auto found = connections_.find(fd);
  if (found == connections_.end())
    return;
  Connection& connection = found->second;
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

}  // namespace ostrel::fixtures