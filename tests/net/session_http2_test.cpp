#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/certificates.h"
#include "fixtures/temp_directory.h"
#include "net/curl_transfer.h"
#include "net/session_recorder.h"

extern char** environ;

namespace net::testing {
namespace {

using fixtures::FixtureServer;
using fixtures::TestCertificates;

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// nginx's workers run as this user, so they can read this process's private files.
std::string currentUser() {
  const passwd* entry = getpwuid(geteuid());
  return entry ? entry->pw_name : "nobody";
}

// nginx serving HTTPS with HTTP/2 on 127.0.0.1 from a private directory, with the fixture leaf
// certificate, logging each request's protocol.
class Http2Server {
 public:
  explicit Http2Server(const std::string& body) {
    directory_.write("body", body);
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt)
      tryStart(freePort());
    if (pid_ < 0)
      throw std::runtime_error("nginx did not start");
  }
  ~Http2Server() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  std::string url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  // Waits until the access log holds `count` lines; returns them.
  std::vector<std::string> waitForLog(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> lines;
    do {
      lines.clear();
      std::ifstream log(directory_.file("access.log"));
      for (std::string line; std::getline(log, line);)
        lines.push_back(line);
      std::this_thread::yield();
    } while (lines.size() < count && std::chrono::steady_clock::now() < deadline);
    return lines;
  }

 private:
  void tryStart(int port) {
    const std::string& d = directory_.path();
    const auto& leaf = TestCertificates::get().leaf;
    directory_.write(
        "nginx.conf",
        "user " + currentUser() + ";\nworker_processes 1;\nerror_log " + d + "/error.log;\npid " +
            d + "/nginx.pid;\n" + "events { worker_connections 256; }\n" +
            "http {\n  log_format protocol '$server_protocol';\n" + "  access_log " + d +
            "/access.log protocol;\n" + "  client_body_temp_path " + d +
            "/body_temp;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
            "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" +
            "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n" +
            "    ssl_certificate " + leaf.certificateFile + ";\n    ssl_certificate_key " +
            leaf.privateKeyFile + ";\n    root " + d + ";\n  }\n}\n");
    std::vector<std::string> arguments = {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-g",
                                          "daemon off;"};
    std::vector<char*> argv;
    for (auto& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      return;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(port)) {
        pid_ = pid;
        port_ = port;
        return;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return;  // exited: the port was taken
      std::this_thread::yield();
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  fixtures::TempDirectory directory_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// HTTPS negotiates HTTP/2 with a server that offers it; concurrent tasks (of several sessions,
// sharing connections) each get their own trust challenge before their request, and each body
// arrives whole.
TEST(SessionHttp2, TasksRunOverHttp2AndEachIsChallenged) {
  ASSERT_TRUE(TrustStore::addAnchorsPEM(TestCertificates::get().ca.certificatePEM));
  const std::string body = FixtureServer::expectedBody(300000);
  Http2Server server(body);

  std::vector<SessionRun> runs(8);
  for (auto& run : runs)
    run.session->dataTask(SessionRun::request(server.url("body")))->resume();
  for (auto& run : runs) {
    ASSERT_TRUE(run.recorder->waitForCompletions());
    EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
    EXPECT_TRUE(run.recorder->body() == body);
    EXPECT_EQ(run.recorder->challenges().size(), 1u);
    ASSERT_TRUE(http(run.recorder->response()));
    EXPECT_EQ(http(run.recorder->response())->statusCode(), 200);
    EXPECT_EQ(run.recorder->response()->expectedContentLength(), 300000);
  }

  const auto log = server.waitForLog(runs.size());
  ASSERT_EQ(log.size(), runs.size());
  for (const auto& protocol : log)
    EXPECT_EQ(protocol, "HTTP/2.0");
}

// Pausing one HTTP/2 stream for a delegate that stops taking body loses nothing.
TEST(SessionHttp2, ABlockedDelegatePausesTheStreamWithoutLoss) {
  using detail::Transfer;
  ASSERT_TRUE(TrustStore::addAnchorsPEM(TestCertificates::get().ca.certificatePEM));
  const std::string body = FixtureServer::expectedBody(size_t{24} << 20);
  Http2Server server(body);
  Transfer::resetPeakUndeliveredBytes();

  std::mutex mutex;
  std::condition_variable changed;
  bool blocking = true;
  SessionRun run;
  run.recorder->onData = [&](size_t) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !blocking; });
  };
  run.session->dataTask(SessionRun::request(server.url("body")))->resume();
  EXPECT_TRUE(eventually([] {
    return Transfer::peakUndeliveredBytes() >= Transfer::kMaxUndelivered - Transfer::kMaxChunk;
  }));
  {
    std::lock_guard lock(mutex);
    blocking = false;
  }
  changed.notify_all();
  ASSERT_TRUE(run.recorder->waitForCompletions(1, 60s));
  EXPECT_FALSE(run.recorder->error()) << run.recorder->error()->description();
  EXPECT_TRUE(run.recorder->body() == body);
  EXPECT_LE(Transfer::peakUndeliveredBytes(), Transfer::kMaxUndelivered + Transfer::kMaxChunk);
}

}  // namespace
}  // namespace net::testing
