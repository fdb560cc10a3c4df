/*
 * Runs a single-threaded epoll loop for loopback servers. Sockets from listen() and the eventfd
 * made by the constructor sit in one epoll set, and the descriptor stored with each event tells
 * run() whether to stop, accept or call the server's handler. The handlers are set before the
 * thread starts and run on it, so the loop needs no lock.
 */
#include <ostrel/testserver/serving_loop.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace ostrel::fixtures {
namespace {

constexpr int kMaxEvents = 256;

// Reads errno, so the call being checked has to be the last one that could change it.
void require(bool ok, const std::string& what) {
  if (!ok)
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ServingLoop::ServingLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  require(epoll_ >= 0, "epoll_create1");
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  require(stop_ >= 0, "eventfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = stop_;
  require(::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &event) == 0, "epoll_ctl");
}

ServingLoop::~ServingLoop() {
  stop();
  for (int fd : listeners_)
    ::close(fd);
  if (stop_ >= 0)
    ::close(stop_);
  if (epoll_ >= 0)
    ::close(epoll_);
}

int ServingLoop::listen(const std::string& address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      (ntohl(where.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("not an IPv4 loopback address: " + address);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket");
  // Recorded before the steps that can throw, so the destructor closes the socket even when
  // binding fails.
  listeners_.insert(fd);
  socklen_t length = sizeof where;
  // The port in `where` is still zero, which asks the system to pick one; getsockname then writes
  // the picked port back for the return value.
  require(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
              ::listen(fd, SOMAXCONN) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) == 0,
          "listening on " + address);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  require(::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0, "epoll_ctl");
  return ntohs(where.sin_port);
}

void ServingLoop::start(Accepted accepted, Ready ready, AfterPass afterPass) {
  accepted_ = std::move(accepted);
  ready_ = std::move(ready);
  afterPass_ = std::move(afterPass);
  thread_ = std::thread([this] { run(); });
}

void ServingLoop::stop() {
  // True before start() and after an earlier stop(), which lets the destructor call this again.
  if (!thread_.joinable())
    return;
  const uint64_t one = 1;
  if (::write(stop_, &one, sizeof one) != sizeof one)
    std::terminate();  // the loop could never be stopped and joined
  thread_.join();
}

bool ServingLoop::watch(int fd, unsigned events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  // MOD replaces the event mask of a descriptor already in the set, and fails for one that
  // acceptOn() did not add or that was taken out.
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void ServingLoop::unwatch(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void ServingLoop::run() {
  epoll_event events[kMaxEvents];
  int timeout = -1;
  while (true) {
    const int ready = ::epoll_wait(epoll_, events, kMaxEvents, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      std::terminate();  // the loop's own descriptors are broken: nothing can be served
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      // Ends the thread at once, dropping whatever follows in this batch. The eventfd is not read
      // back, so a stopped loop cannot be started again.
      if (fd == stop_)
        return;
      if (listeners_.contains(fd)) {
        acceptOn(fd);
      } else {
        ready_(fd, events[i].events);
      }
    }
    // Also reached when the wait timed out with nothing ready, which is what lets a server do
    // timed work.
    if (afterPass_)
      timeout = afterPass_();
  }
}

void ServingLoop::acceptOn(int listener) {
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;  // nothing more waiting (or the client already gave up)
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);  // a connection that cannot be watched is refused
      continue;
    }
    // Called after the add but on the loop's own thread, so the server has its state for `fd`
    // before any event on it is handed over.
    accepted_(fd);
  }
}

}  // namespace ostrel::fixtures
