// A loopback HTTP/1.1 sender that is never the limit of a bulk benchmark: it serves one body, held
// in memory, over one connection, far faster than a client can take it.
//
//   bench_fast_sender BODY_FD LISTEN_FD [CERTIFICATE_FILE KEY_FILE]
//
// BODY_FD is a file in memory (a memfd or a tmpfs file) holding the body; LISTEN_FD a listening
// socket on 127.0.0.1. The sender accepts one connection and answers every request on it with the
// whole body: plain HTTP by sendfile (the kernel moves the file's pages, no copy here), or with a
// certificate and key over TLS (SSL_write straight from the file's mapping, 16 KiB records, as a
// web server writes). It writes one byte to its standard output once the body is mapped, so that
// a run is timed from when the sender is ready. It exits when the client closes the connection, so
// that its parent reaps it and reads its CPU from wait4. Nothing leaves 127.0.0.1.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// The send buffer asked for: net.core.wmem_max on a default machine; the kernel doubles it.
constexpr int kSendBuffer = 4 << 20;
// How much one TLS write hands OpenSSL at once.
constexpr size_t kTlsWrite = size_t{1} << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_fast_sender: %s: %s\n", what, std::strerror(errno));
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

// One connection, plain or TLS: reads request heads, writes the answer.
class Connection {
 public:
  virtual ~Connection() = default;
  // Some bytes of the request into `buffer`; 0 at the end of the connection.
  virtual ssize_t read(char* buffer, size_t size) = 0;
  virtual bool writeAll(const char* bytes, size_t size) = 0;
  // The whole body of `size` bytes from `body` (mapped at `mapped`).
  virtual bool sendBody(int body, const char* mapped, size_t size) = 0;
};

class PlainConnection : public Connection {
 public:
  explicit PlainConnection(int socket) : socket_(socket) {}
  ssize_t read(char* buffer, size_t size) override { return ::read(socket_, buffer, size); }
  bool writeAll(const char* bytes, size_t size) override {
    while (size > 0) {
      const ssize_t n = ::write(socket_, bytes, size);
      if (n <= 0)
        return false;
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool sendBody(int body, const char* /*mapped*/, size_t size) override {
    off_t offset = 0;
    while (static_cast<size_t>(offset) < size) {
      if (sendfile(socket_, body, &offset, size - static_cast<size_t>(offset)) <= 0)
        return false;
    }
    return true;
  }

 private:
  int socket_;
};

class TlsConnection : public Connection {
 public:
  TlsConnection(int socket, const char* certificate, const char* key) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_ || SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(context_, certificate) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key, SSL_FILETYPE_PEM) != 1)
      fail("TLS setup");
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket);
    if (SSL_accept(ssl_) != 1)
      fail("TLS handshake");
  }
  ~TlsConnection() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  ssize_t read(char* buffer, size_t size) override {
    const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    return n > 0 ? n : 0;
  }
  bool writeAll(const char* bytes, size_t size) override {
    while (size > 0) {
      const int n = SSL_write(ssl_, bytes, static_cast<int>(std::min(size, kTlsWrite)));
      if (n <= 0)
        return false;
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool sendBody(int /*body*/, const char* mapped, size_t size) override {
    return writeAll(mapped, size);
  }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Answers each request head (up to its blank line) with the whole body, until the client closes.
void serve(Connection& connection, int body, const char* mapped, size_t size) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(size) + "\r\n\r\n";
  std::string request;
  char buffer[8192];
  for (ssize_t n; (n = connection.read(buffer, sizeof buffer)) > 0;) {
    request.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = request.find("\r\n\r\n")) != std::string::npos;) {
      request.erase(0, end + 4);
      if (!connection.writeAll(head.data(), head.size()) ||
          !connection.sendBody(body, mapped, size))
        return;  // the client went away mid-body
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: bench_fast_sender BODY_FD LISTEN_FD [CERTIFICATE KEY]\n");
    return 2;
  }
  const int body = std::atoi(argv[1]);
  const int listening = std::atoi(argv[2]);
  struct stat status {};
  if (fstat(body, &status) != 0)
    fail("body");
  const auto size = static_cast<size_t>(status.st_size);
  // Only TLS reads the body itself; sendfile takes the file's pages as they are.
  const char* mapped = nullptr;
  if (argc == 5) {
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, body, 0);
    if (mapping == MAP_FAILED)
      fail("mmap");
    mapped = static_cast<const char*>(mapping);
  }
  if (::write(1, "r", 1) != 1)
    fail("ready");
  close(1);
  const int socket = accept(listening, nullptr, nullptr);
  if (socket < 0)
    fail("accept");
  close(listening);
  const int sendBuffer = kSendBuffer;
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  const int noDelay = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  std::unique_ptr<Connection> connection;
  if (argc == 5)
    connection = std::make_unique<TlsConnection>(socket, argv[3], argv[4]);
  else
    connection = std::make_unique<PlainConnection>(socket);
  serve(*connection, body, mapped, size);
  connection.reset();
  close(socket);
  return 0;
}
