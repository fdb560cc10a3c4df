#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include <ostrel/net/resumption/resume_data.h>
#include <ostrel/testserver/certificates.h>
#include <ostrel/testserver/fixture_server.h>
#include <ostrel/testserver/temp_directory.h>
#include "child_process.h"
#include "fixtures/free_port.h"
#include "fixtures/nginx_runner.h"
#include "fixtures/raw_response_server.h"
#include "fixtures/reading.h"
#include "fixtures/tinyproxy_runner.h"

namespace {

using ostrel::fixtures::FixtureServer;
using ostrel::tools_test::ChildProcess;

constexpr std::chrono::milliseconds kDeadline{20000};

struct Finished {
  std::optional<int> exitCode;
  std::string output, errors;
};

Finished runOstrel(const std::vector<std::string>& arguments,
                   std::chrono::milliseconds deadline = kDeadline) {
  ChildProcess child(arguments);
  child.closeInput();
  auto code = child.wait(deadline);
  return {code, child.output(), child.errors()};
}

std::string lower(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(Get, WritesTheBodyToStandardOutputOrAFile) {
  FixtureServer server;
  auto plain = runOstrel({"get", server.url("/chunked/200000")});
  EXPECT_EQ(plain.exitCode, 0) << plain.errors;
  EXPECT_EQ(plain.output, FixtureServer::expectedBody(200000));

  ostrel::fixtures::TempDirectory directory;
  const auto path = directory.file("body");
  auto toFile = runOstrel({"get", "-o", path, server.url("/body/5000")});
  EXPECT_EQ(toFile.exitCode, 0) << toFile.errors;
  EXPECT_EQ(toFile.output, "");
  EXPECT_EQ(ostrel::fixtures::fileContents(path), FixtureServer::expectedBody(5000));
}

TEST(Get, IncludeHeadSendsMethodHeadersAndBody) {
  FixtureServer server;
  auto echoed = runOstrel({"get", "-i", "-X", "put", "-H", "X-Test: one", "-H", "x-test: two", "-d",
                           "hello", server.url("/echo")});
  ASSERT_EQ(echoed.exitCode, 0) << echoed.errors;
  EXPECT_EQ(echoed.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << echoed.output;
  const auto bodyStart = echoed.output.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos);
  EXPECT_NE(lower(echoed.output.substr(0, bodyStart)).find("content-length: "), std::string::npos);
  const std::string body = echoed.output.substr(bodyStart + 4);
  EXPECT_EQ(body.rfind("PUT /echo\n", 0), 0u) << body;
  EXPECT_NE(lower(body).find("x-test: one,two\n"), std::string::npos) << body;
  EXPECT_EQ(body.substr(body.size() - 7), "\n\nhello");
}

TEST(Get, EventsAreJsonLines) {
  FixtureServer server;
  auto run = runOstrel({"get", "--events", server.url("/status/404")});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  std::istringstream lines(run.output);
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);)
    events.push_back(nlohmann::json::parse(line));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["method"], "onResponse");
  EXPECT_EQ(events.front()["arguments"]["statusCode"], 404);
  EXPECT_EQ(events.back(),
            (nlohmann::json{{"method", "onComplete"}, {"arguments", {{"key", "ostrel"}}}}));
}

// An untrusted server is refused (exit 60) until --cacert names its CA.
TEST(Get, TrustsExtraAnchorsFromCacert) {
  FixtureServer server(FixtureServer::Options{.tls = ostrel::fixtures::Tls::leaf});
  auto refused = runOstrel({"get", server.url("/body/100")});
  EXPECT_EQ(refused.exitCode, 60) << refused.errors;
  EXPECT_EQ(refused.output, "");

  const auto& ca = ostrel::fixtures::TestCertificates::get().ca;
  auto trusted = runOstrel({"get", "--cacert", ca.certificateFile, server.url("/body/100")});
  EXPECT_EQ(trusted.exitCode, 0) << trusted.errors;
  EXPECT_EQ(trusted.output, FixtureServer::expectedBody(100));
}

// The reason comes from the write that failed, which runs on another thread than the report.
TEST(Get, AFullDiskIsReportedWithItsReason) {
  FixtureServer server;
  auto run = runOstrel({"get", "-o", "/dev/full", server.url("/body/5000")});
  EXPECT_EQ(run.exitCode, 23);
  EXPECT_EQ(run.errors, "ostrel: cannot write the output: No space left on device\n");
}

TEST(Get, CtrlCCancelsTheRequestAndExits130) {
  FixtureServer server;
  ChildProcess child({"get", server.url("/stall/100000?after=1000")});
  ASSERT_TRUE(child.readAtLeast(1000, kDeadline)) << child.errors();
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  EXPECT_EQ(child.wait(kDeadline), 130) << child.errors();
}

TEST(Download, PlacesTheFileAndPrintsThePluginDiagnostics) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  const auto path = directory.file("file.bin");
  auto loud = runOstrel({"download", server.url("/bytes/400000"), path});
  ASSERT_EQ(loud.exitCode, 0) << loud.errors;
  EXPECT_EQ(ostrel::fixtures::fileContents(path), FixtureServer::expectedBody(400000));
  EXPECT_NE(loud.output.find("\u4e0b\u8f7d\u7ed3\u675f\n"), std::string::npos) << loud.output;
  EXPECT_NE(loud.output.find("new location:" + path + "\n"), std::string::npos) << loud.output;

  auto quiet = runOstrel({"download", "-q", server.url("/bytes/1000"), path});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.errors;
  EXPECT_EQ(quiet.output, "");
  EXPECT_EQ(ostrel::fixtures::fileContents(path), FixtureServer::expectedBody(1000));
}

TEST(Download, DrawsAProgressBarWhenStandardErrorIsATerminal) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  ChildProcess child({"download", "-q", server.url("/bytes/3000000"), directory.file("f")},
                     {.stderrIsTerminal = true});
  child.closeInput();
  ASSERT_EQ(child.wait(kDeadline), 0) << child.errors();
  EXPECT_NE(child.errors().find("\r["), std::string::npos) << child.errors();
  EXPECT_NE(child.errors().find("] 100% 2.86 MiB / 2.86 MiB"), std::string::npos) << child.errors();

  auto piped = runOstrel({"download", "-q", server.url("/bytes/3000000"), directory.file("f")});
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.errors, "");
}

// The place is checked before anything is fetched, and the line names the user's path.
TEST(Download, AFileThatCannotBePlacedIsAWriteError) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  const auto path = directory.file("no/such/f");
  auto run = runOstrel({"download", "-q", server.url("/bytes/1000"), path});
  EXPECT_EQ(run.exitCode, 23);
  EXPECT_EQ(run.errors, "ostrel: cannot write " + path + ": " + directory.file("no/such") +
                            ": No such file or directory\n");
  EXPECT_EQ(server.requests().size(), 0u);

  auto silent = runOstrel({"download", "-s", server.url("/bytes/1000"), path});
  EXPECT_EQ(silent.exitCode, 23);
  EXPECT_EQ(silent.errors, "");
  EXPECT_EQ(silent.output, "");  // nor the plugin's diagnostic lines
}

// A place that was fit when the download started and is gone when it ends: the line names PATH.
TEST(Download, AFileThatCannotBePutInPlaceAtTheEndNamesThePath) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  const auto sub = directory.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const auto path = sub + "/f";
  ChildProcess child({"download", server.url("/stall/100000?after=1000"), path});
  child.closeInput();
  // The plugin's first progress line: bytes are in the download's partial file beside PATH.
  for (;;) {
    auto line = child.readLine(kDeadline);
    ASSERT_TRUE(line) << child.errors();
    if (line->find("\u4e0b\u8f7d\u8fdb\u5ea6") != std::string::npos)
      break;
  }
  // The folder goes with what the download keeps in it.
  ASSERT_GT(std::filesystem::remove_all(sub), 0u);
  server.releaseStalls();
  EXPECT_EQ(child.wait(kDeadline), 23);
  EXPECT_EQ(child.errors(),
            "ostrel: cannot put the download at " + path + ": No such file or directory\n");
}

// A loopback port that takes connections and never answers: the kernel completes the handshake
// and queues the request, and nothing reads it.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_ = 0;
};

struct FailureCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  std::string line;  // all of standard error
};

// Each failure class a loopback server can cause: curl's exit code, and one line that says what
// failed and why.
TEST(Failures, EachClassHasItsExitCodeAndOneLine) {
  FixtureServer server;
  FixtureServer https(FixtureServer::Options{.tls = ostrel::fixtures::Tls::leaf});
  FixtureServer wantsCertificate(
      FixtureServer::Options{.tls = ostrel::fixtures::Tls::leaf, .requireClientCertificate = true});
  const auto& ca = ostrel::fixtures::TestCertificates::get().ca;
  const SilentListener unanswered;
  const int closedPort = ostrel::fixtures::pickFreePort();
  const std::string closed = "127.0.0.1 port " + std::to_string(closedPort);
  std::string plainAsHttps = server.url("/body/10");
  plainAsHttps.replace(0, 4, "https");
  const std::vector<FailureCase> cases = {
      {"malformed URL",
       {"get", "http://bad host/%zz"},
       3,
       "ostrel: malformed URL: http://bad host/%zz\n"},
      {"connect",
       {"get", "http://127.0.0.1:" + std::to_string(closedPort) + "/"},
       7,
       "ostrel: could not connect to the server: " + closed + ": Couldn't connect to server\n"},
      {"timeout",
       {"get", "--connect-timeout", "0.2", unanswered.url()},
       28,
       "ostrel: the request timed out: Operation timed out after "},
      {"TLS handshake",
       {"get", plainAsHttps},
       35,
       "ostrel: an SSL error has occurred and a secure connection to the server cannot be made: "},
      {"untrusted",
       {"get", https.url("/body/10")},
       60,
       "ostrel: the certificate for this server is invalid: unable to get local issuer "
       "certificate\n"},
      {"client certificate",
       {"get", "--cacert", ca.certificateFile, wantsCertificate.url("/body/10")},
       35,
       "ostrel: the server requires a client certificate: "},
      {"whole-transfer limit",
       {"get", "-m", "0.5", "-o", "/dev/null", server.url("/slow/100000?interval_ms=20")},
       28,
       "ostrel: the request timed out: Operation timed out after "},
      {"redirects", {"get", server.url("/redirect-loop")}, 47, "ostrel: too many HTTP redirects: "},
      {"--fail",
       {"get", "-f", server.url("/status/404")},
       22,
       "ostrel: the server answered HTTP 404\n"},
      {"write",
       {"get", "-o", "/dev/full", server.url("/body/10")},
       23,
       "ostrel: cannot write the output: No space left on device\n"},
  };
  for (const auto& c : cases) {
    auto run = runOstrel(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.errors;
    EXPECT_EQ(run.errors.substr(0, c.line.size()), c.line) << c.name;
    EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << c.name << ": " << run.errors;
    EXPECT_EQ(run.output, "") << c.name;

    auto silent = c.arguments;
    silent.insert(silent.begin() + 1, "-s");
    auto quiet = runOstrel(silent);
    EXPECT_EQ(quiet.exitCode, c.exitCode) << c.name << " -s";
    EXPECT_EQ(quiet.errors, "") << c.name << " -s";
  }
}

// --events writes the plugin's own error text; the shell's line still goes to standard error.
TEST(Failures, EventsKeepThePluginsErrorText) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ostrel::fixtures::pickFreePort()) + "/";
  auto run = runOstrel({"get", "--events", url});
  EXPECT_EQ(run.exitCode, 7);
  const auto event = nlohmann::json::parse(run.output);
  EXPECT_EQ(event["method"], "onError");
  const std::string text = event["arguments"]["error"];
  EXPECT_EQ(text.rfind("Optional(Error Domain=NSURLErrorDomain Code=-1004 \"Could not connect to "
                       "the server.\" UserInfo={NSUnderlyingError={Error Domain=curl Code=7 ",
                       0),
            0u)
      << text;
  EXPECT_EQ(run.errors.rfind("ostrel: could not connect to the server: ", 0), 0u) << run.errors;
}

// The heads as they went over the wire: the fields the transfer adds, Host among them, and the
// caller's own, then the response's status line as received.
TEST(Get, VerboseShowsBothHeadsAndTheEventsOnStandardError) {
  FixtureServer server;
  auto run = runOstrel({"get", "-v", "-H", "X-Test: one", server.url("/body/10")});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output, FixtureServer::expectedBody(10));
  const std::string host = server.url("/").substr(std::string("http://").size());
  for (const std::string& line :
       {std::string("> GET /body/10 HTTP/1.1\n"),
        "> Host: " + host.substr(0, host.size() - 1) + "\n", std::string("> User-Agent: ostrel/"),
        std::string("> Accept: */*\n"), std::string("> X-Test: one\n"),
        std::string("< HTTP/1.1 200 OK\n"), std::string("< Content-Length: 10\n"),
        std::string("* onData: "),
        std::string("* {\"method\":\"onComplete\",\"arguments\":{\"key\":\"ostrel\"}}\n")})
    EXPECT_NE(run.errors.find(line), std::string::npos) << line << "in\n" << run.errors;
  EXPECT_LT(run.errors.find("> GET"), run.errors.find("< HTTP/1.1 200 OK"));
  EXPECT_LT(run.errors.find("< HTTP/1.1 200 OK"), run.errors.find("* {\"method\":\"onComplete\""));
}

// A proxy given as a URL with credentials: they reach the proxy, and no output shows them, even
// with -v or --events.
TEST(Proxy, CredentialsReachTheProxyAndAreNeverShown) {
  FixtureServer server;
  ostrel::fixtures::TinyproxyRunner proxy({}, {{"proxyuser", "pass.word-1"}});
  const std::string url = server.url("/body/10");
  auto run =
      runOstrel({"get", "-v", "--proxy",
                 "http://proxyuser:pass%2Eword-1@127.0.0.1:" + std::to_string(proxy.port()), url});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output, FixtureServer::expectedBody(10));
  EXPECT_TRUE(proxy.forwarded("GET " + url)) << proxy.log();
  EXPECT_EQ(run.errors.find("word"), std::string::npos) << run.errors;

  const std::string closed = std::to_string(ostrel::fixtures::pickFreePort());
  for (const char* flag : {"-v", "--events"}) {
    auto failed =
        runOstrel({"get", flag, "--proxy", "http://proxyuser:secretword@127.0.0.1:" + closed, url});
    EXPECT_EQ(failed.exitCode, 7) << failed.errors;
    EXPECT_EQ(failed.errors.find("secretword"), std::string::npos) << failed.errors;
    EXPECT_EQ(failed.output.find("secretword"), std::string::npos) << failed.output;
  }
}

TEST(Proxy, AURLWithASchemeIsAProxyAddress) {
  FixtureServer server;
  const std::string closed = std::to_string(ostrel::fixtures::pickFreePort());
  auto run = runOstrel({"get", "--proxy", "http://127.0.0.1:" + closed, server.url("/body/10")});
  EXPECT_EQ(run.exitCode, 7) << run.errors;
  EXPECT_EQ(run.errors.rfind("ostrel: could not connect to the server: ", 0), 0u) << run.errors;
}

// -i writes the status line as it came; a later field that looks like one is a field.
TEST(Get, IncludeHeadTakesOnlyTheFirstLineAsTheStatusLine) {
  ostrel::fixtures::RawResponseServer server;
  server.answer("/page", std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"
                                     "Connection: close\r\nHTTP/1.1 302 Found: x\r\n\r\nbody"));
  auto run = runOstrel({"get", "-i", server.url("/page")});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output.substr(0, run.output.find("\r\n")), "HTTP/1.1 200 OK") << run.output;
  EXPECT_NE(run.output.find("\r\nHTTP/1.1 302 Found: x\r\n"), std::string::npos) << run.output;
  EXPECT_TRUE(run.output.ends_with("\r\n\r\nbody")) << run.output;
}

TEST(Version, NamesOstrelLibcurlAndOpenSSL) {
  auto run = runOstrel({"--version"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  const std::string curlVersion = curl_version_info(CURLVERSION_NOW)->version;
  EXPECT_EQ(run.output, std::string("ostrel ") + OSTREL_VERSION + "\nlibcurl " + curlVersion +
                            "\n" + OpenSSL_version(OPENSSL_VERSION) + "\n");
}

TEST(Allocator, TheBinaryAllocatesWithJemalloc) {
  if (std::string(OSTREL_ALLOCATOR) != "jemalloc")
    GTEST_SKIP() << "a sanitizer build keeps the sanitizer's allocator";
  // jemalloc prints its statistics at exit when asked to; glibc's malloc ignores the setting.
  ChildProcess child({"--version"}, {.environment = {"MALLOC_CONF=stats_print:true"}});
  child.closeInput();
  EXPECT_EQ(child.wait(kDeadline), 0);
  EXPECT_NE(child.errors().find("jemalloc statistics"), std::string::npos) << child.errors();
}

// What a failed or interrupted run left beside `path`: its resume data, whose partial file holds
// the first bytes of the body.
ostrel::net::ResumeData expectLeftBeside(const std::string& path) {
  const auto data = ostrel::net::ResumeData::readFromFile(path + ".ostrel-resume");
  EXPECT_TRUE(data);
  if (!data)
    return {};
  EXPECT_EQ(data->partialFilePath, path + ".ostrel-partial");
  EXPECT_GT(data->offset, 0);
  EXPECT_TRUE(ostrel::fixtures::fileContents(data->partialFilePath) ==
              FixtureServer::expectedBody(static_cast<size_t>(data->offset)));
  struct stat info {};
  EXPECT_NE(::stat(path.c_str(), &info), 0);
  return *data;
}

// The next run with --continue asks only for the rest, says so, and leaves nothing beside `path`.
void expectContinued(FixtureServer& server, const std::string& target, const std::string& path,
                     const ostrel::net::ResumeData& left, size_t size) {
  auto continued = runOstrel({"download", "-q", "--continue", server.url(target), path});
  ASSERT_EQ(continued.exitCode, 0) << continued.errors;
  EXPECT_NE(continued.errors.find("continuing at byte " + std::to_string(left.offset) + " of " +
                                  std::to_string(size)),
            std::string::npos)
      << continued.errors;
  EXPECT_TRUE(ostrel::fixtures::fileContents(path) == FixtureServer::expectedBody(size));
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(left.offset) + "-");
  struct stat info {};
  EXPECT_NE(::stat((path + ".ostrel-resume").c_str(), &info), 0);
  EXPECT_NE(::stat((path + ".ostrel-partial").c_str(), &info), 0);
}

constexpr size_t kResumableSize = 8 << 20;

// A download that fails keeps what it had beside its file, and says how to go on.
TEST(Download, ContinueGoesOnWhereAFailedRunStopped) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  const auto path = directory.file("big.bin");
  // The first connection breaks, and the next three break before a byte: more than a download
  // mends by itself.
  const std::string target = "/fault/8388608?cut=1000000,0,0,0";
  auto failed = runOstrel({"download", "-q", server.url(target), path});
  ASSERT_EQ(failed.exitCode, 1) << failed.errors;
  EXPECT_NE(failed.errors.find("--continue"), std::string::npos) << failed.errors;
  const auto left = expectLeftBeside(path);
  EXPECT_LE(left.offset, 4000000);
  expectContinued(server, target, path, left, kResumableSize);
  EXPECT_EQ(server.requests().size(), 5u);

  // A resume file that names a partial file elsewhere does not make the download touch it.
  const auto other = directory.write("other.txt", "keep me");
  ostrel::net::ResumeData elsewhere{server.url("/body/1000"), 3, "\"x\"", 1000, other};
  ASSERT_FALSE(elsewhere.writeToFile(path + ".ostrel-resume"));
  auto fresh = runOstrel({"download", "-q", "--continue", server.url("/body/1000"), path});
  EXPECT_EQ(fresh.exitCode, 0);
  EXPECT_NE(fresh.errors.find("starting from the beginning"), std::string::npos) << fresh.errors;
  EXPECT_EQ(ostrel::fixtures::fileContents(path), FixtureServer::expectedBody(1000));
  EXPECT_EQ(ostrel::fixtures::fileContents(other), "keep me");
}

// A download interrupted with Ctrl-C keeps what it had in the same way.
TEST(Download, ContinueGoesOnWhereAnInterruptedRunStopped) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  const auto path = directory.file("big.bin");
  const std::string target = "/fault/8388608?cut=2000000&stall=1";
  ChildProcess child({"download", server.url(target), path});
  child.closeInput();
  // The plugin's first progress line: the head has come and bytes are in the file.
  for (;;) {
    auto line = child.readLine(kDeadline);
    ASSERT_TRUE(line) << child.errors();
    if (line->find("\u4e0b\u8f7d\u8fdb\u5ea6") != std::string::npos)
      break;
  }
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  ASSERT_EQ(child.wait(kDeadline), 130) << child.errors();
  server.releaseStalls();
  const auto left = expectLeftBeside(path);
  EXPECT_LE(left.offset, 2000000);
  expectContinued(server, target, path, left, kResumableSize);
  EXPECT_EQ(server.requests().size(), 2u);
}

// A link planted at the partial file's name, or at the resume file's, is never followed: the
// run says why on one line and starts from the beginning, and the file the link names stays as
// it was.
TEST(Download, APlantedLinkIsRefusedAndNeverFollowed) {
  FixtureServer server;
  const std::string target = "/fault/100000";
  for (const char* planted : {".ostrel-partial", ".ostrel-resume"}) {
    ostrel::fixtures::TempDirectory directory;
    const auto path = directory.file("f.bin");
    const auto victim = directory.write("victim", "keep me: I hold more than three bytes");
    const ostrel::net::ResumeData record{server.url(target), 3, "\"v1-100000\"", 100000,
                                         path + ".ostrel-partial"};
    const std::string recordFile = std::string(planted) == ".ostrel-resume"
                                       ? directory.path() + "/record"
                                       : path + ".ostrel-resume";
    ASSERT_FALSE(record.writeToFile(recordFile));
    if (std::string(planted) == ".ostrel-resume") {
      ASSERT_EQ(::symlink(recordFile.c_str(), (path + planted).c_str()), 0);
      ASSERT_EQ(::symlink(victim.c_str(), (path + ".ostrel-partial").c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), (path + planted).c_str()), 0);
    }
    const size_t before = server.requests().size();
    auto run = runOstrel({"download", "-q", "--continue", server.url(target), path});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.errors, "ostrel download: " + path + planted +
                              " is not used: it is a symbolic link; starting from the beginning\n");
    EXPECT_EQ(ostrel::fixtures::fileContents(victim), "keep me: I hold more than three bytes");
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_TRUE(ostrel::fixtures::fileContents(path) == FixtureServer::expectedBody(100000));
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().header("Range"), "");
  }
}

std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// SIGKILL at random points of a download and of each run that continues it: every record names
// bytes the partial file holds as they were sent, each run asks only for what lies past its
// record, the file already at PATH stays until the whole new one replaces it, and no file is
// left anywhere once the download is done.
TEST(Download, SurvivesKillsAtRandomPoints) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory, temporary;
  const auto path = directory.write("f.bin", "the old file");
  // 512 pieces of 256 KiB, 60 ms apart while the kills come: more than they let through.
  constexpr size_t kSize = 128 << 20;
  const std::string target = "/fault/134217728";
  server.setFaultPace(std::chrono::milliseconds(60));
  const std::vector<std::string> environment{"TMPDIR=" + temporary.path()};
  std::mt19937 random(18);
  std::uniform_int_distribution<int> progressLines(0, 60);
  constexpr int kKills = 10;
  int continuedRuns = 0;
  for (int round = 0; round <= kKills; ++round) {
    const auto record = ostrel::net::ResumeData::readFromFile(path + ".ostrel-resume");
    if (record) {
      EXPECT_EQ(record->partialFilePath, path + ".ostrel-partial");
      const auto held = ostrel::fixtures::fileContents(record->partialFilePath);
      ASSERT_GE(held.size(), static_cast<size_t>(record->offset)) << round;
      EXPECT_TRUE(held.substr(0, static_cast<size_t>(record->offset)) ==
                  FixtureServer::expectedBody(static_cast<size_t>(record->offset)))
          << round;
    }
    if (record && record->offset > 0)
      ++continuedRuns;
    const size_t requestsBefore = server.requests().size();
    std::vector<std::string> arguments{"download", server.url(target), path};
    if (round > 0)
      arguments.insert(arguments.begin() + 1, "--continue");
    ChildProcess child(arguments, {.environment = environment});
    child.closeInput();
    if (round < kKills) {
      // The k-th progress line of the plugin, 0 for at once.
      for (int lines = progressLines(random); lines > 0;) {
        const auto line = child.readLine(kDeadline);
        if (!line)
          break;
        if (line->find("\u4e0b\u8f7d\u8fdb\u5ea6") != std::string::npos)
          --lines;
      }
      ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
      ASSERT_EQ(child.wait(kDeadline), 128 + SIGKILL) << round;
      EXPECT_EQ(ostrel::fixtures::fileContents(path), "the old file") << round;
    } else {
      server.setFaultPace(std::chrono::milliseconds(0));
      ASSERT_EQ(child.wait(kDeadline), 0) << child.errors();
    }
    const auto requests = server.requests();
    if (requests.size() > requestsBefore) {
      const bool resumes = round > 0 && record && record->offset > 0;
      EXPECT_EQ(requests[requestsBefore].header("Range"),
                resumes ? "bytes=" + std::to_string(record->offset) + "-" : "")
          << round;
    }
    EXPECT_TRUE(namesIn(temporary.path()).empty()) << round;
    for (const auto& name : namesIn(directory.path())) {
      EXPECT_TRUE(name.starts_with("f.bin")) << name;
    }
  }
  EXPECT_TRUE(ostrel::fixtures::fileContents(path) == FixtureServer::expectedBody(kSize));
  EXPECT_EQ(namesIn(directory.path()), std::set<std::string>{"f.bin"});
  // The kills land late enough for runs to go on from records that name bytes.
  EXPECT_GE(continuedRuns, 3);
}

// Field 22 of /proc/self/stat: the process's start time in clock ticks after boot.
std::string ownStartTime() {
  const std::string stat = ostrel::fixtures::fileContents("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 22; ++number)
    fields >> field;
  return field;
}

// A download that needs a temporary file first removes those of processes that are gone (a
// number no process has, or one now held by a process that started at another time), and keeps
// those of running processes and every other name.
TEST(Download, TemporaryFilesOfGoneProcessesAreRemoved) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory, temporary;
  const std::string self = std::to_string(::getpid());
  temporary.write("ostrel-download-999999999-5-aaaaaa", "gone");
  temporary.write("ostrel-download-" + self + "-1-bbbbbb", "number reused");
  const std::string live = "ostrel-download-" + self + "-" + ownStartTime() + "-cccccc";
  temporary.write(live, "running");
  temporary.write("ostrel-download-dddddd", "not named for a process");
  // A request with its own range never goes on from a partial file, so its download writes to a
  // temporary one.
  ChildProcess child({"download", "-q", "-H", "Range: bytes=0-", server.url("/fault/1000"),
                      directory.file("f.bin")},
                     {.environment = {"TMPDIR=" + temporary.path()}});
  child.closeInput();
  ASSERT_EQ(child.wait(kDeadline), 0) << child.errors();
  EXPECT_EQ(namesIn(temporary.path()), (std::set<std::string>{live, "ostrel-download-dddddd"}));
  EXPECT_TRUE(ostrel::fixtures::fileContents(directory.file("f.bin")) ==
              FixtureServer::expectedBody(1000));
}

TEST(Demo, EveryStepBehaves) {
  auto run = runOstrel({"demo"}, std::chrono::milliseconds(120000));
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("All 5 steps behaved as they should."), std::string::npos)
      << run.output;
}

TEST(Usage, BadUsageIsExitTwoWithAHintAndHelpIsExitZero) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"get"}, {"download", "-X"}}) {
    auto run = runOstrel(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.errors.find("--help"), std::string::npos) << run.errors;
  }
  ostrel::fixtures::TempDirectory directory;
  auto notPEM = runOstrel(
      {"get", "--cacert", directory.write("ca.pem", "not a certificate"), "http://127.0.0.1:1/"});
  EXPECT_EQ(notPEM.exitCode, 2);
  EXPECT_NE(notPEM.errors.find("--cacert"), std::string::npos) << notPEM.errors;

  auto help = runOstrel({"download", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("PATH"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("   60  the server's certificate is not trusted\n"), std::string::npos)
      << help.output;
}

// A login in one run is known to the next through the cookie jar, for get and download alike;
// without the jar, nothing is remembered.
TEST(CookieJar, KeepsALoginAcrossRuns) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  const auto jar = directory.file("cookies.txt");
  auto before = runOstrel({"get", "--cookie-jar", jar, server.url("/private")});
  ASSERT_EQ(before.exitCode, 0) << before.errors;
  EXPECT_EQ(before.output, "who are you?");

  auto login = runOstrel({"get", "--cookie-jar", jar, server.url("/login?user=dora")});
  ASSERT_EQ(login.exitCode, 0) << login.errors;
  const std::string saved = ostrel::fixtures::fileContents(jar);
  EXPECT_EQ(saved.rfind("# Netscape HTTP Cookie File\n", 0), 0u) << saved;
  EXPECT_NE(saved.find("#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tid-dora\n"),
            std::string::npos)
      << saved;
  struct stat info {};
  ASSERT_EQ(::stat(jar.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto get = runOstrel({"get", "--cookie-jar", jar, server.url("/private")});
  EXPECT_EQ(get.output, "hello dora") << get.errors;
  const auto path = directory.file("private.txt");
  auto download = runOstrel({"download", "-q", "--cookie-jar", jar, server.url("/private"), path});
  EXPECT_EQ(download.exitCode, 0) << download.errors;
  EXPECT_EQ(ostrel::fixtures::fileContents(path), "hello dora");
  EXPECT_EQ(runOstrel({"get", server.url("/private")}).output, "who are you?");

  auto unreadable = runOstrel({"get", "--cookie-jar", directory.path(), server.url("/private")});
  EXPECT_EQ(unreadable.exitCode, 1);
  EXPECT_NE(unreadable.errors.find("cookie jar"), std::string::npos) << unreadable.errors;
}

// One command line as curl's users type it, and what it must give: the exit code, standard output
// (all of it, or pieces of it), standard error (all of it, pieces that must be there and pieces
// that must not), and how many requests reached the server.
struct CurlHabitCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode = 0;
  std::optional<std::string> output = std::nullopt;
  std::vector<std::string> outputHas = {};
  std::optional<std::string> errors = std::nullopt;
  std::vector<std::string> errorsHas = {};
  std::vector<std::string> errorsLack = {};
  std::optional<size_t> requests = std::nullopt;
  std::string input = {};
};

TEST(CurlHabits, OptionsBehaveAsCurlUsersExpect) {
  FixtureServer server;
  FixtureServer https(FixtureServer::Options{.tls = ostrel::fixtures::Tls::leaf});
  ostrel::fixtures::TempDirectory directory;
  const auto adir = directory.path() + "/adir";
  ASSERT_EQ(::mkdir(adir.c_str(), 0700), 0);
  const SilentListener unanswered;
  const std::string authority = server.url("/").substr(7, server.url("/").size() - 8);
  // "dora:secret" in base64.
  const std::string basic = "Basic ZG9yYTpzZWNyZXQ=";
  const std::vector<CurlHabitCase> cases = {
      {.name = "-L and --compressed are taken",
       .arguments = {"get", "-L", "--compressed", server.url("/redirect/2")},
       .outputHas = {"GET /echo\n"},
       .errors = ""},
      {.name = "-o - is standard output",
       .arguments = {"get", "-o", "-", server.url("/body/100")},
       .output = FixtureServer::expectedBody(100)},
      {.name = "--json sends the body with its content type and accepts JSON",
       .arguments = {"get", "--json", R"({"a":1})", server.url("/echo")},
       .outputHas = {"POST /echo\n", "Content-Type: application/json\n",
                     "Accept: application/json\n", "\n\n{\"a\":1}"}},
      {.name = "-H names its own Accept beside --json",
       .arguments = {"get", "--json", "[]", "-H", "Accept: text/plain", server.url("/echo")},
       .outputHas = {"Accept: text/plain\n", "Content-Type: application/json\n"}},
      {.name = "--data-binary @- reads standard input",
       .arguments = {"get", "--data-binary", "@-", server.url("/echo")},
       .outputHas = {"POST /echo\n", std::string("\n\nfrom\0stdin", 12)},
       .input = std::string("from\0stdin", 10)},
      {.name = "-u sends Basic authorization",
       .arguments = {"get", "-u", "dora:secret", server.url("/echo")},
       .outputHas = {"Authorization: " + basic + "\n"}},
      {.name = "-u wants a password too, and never shows it",
       .arguments = {"get", "-u", "dora", server.url("/echo")},
       .exitCode = 2,
       .errors = "ostrel get: -u wants USER:PASSWORD (see 'ostrel get --help')\n",
       .requests = 0},
      {.name = "-i writes the status line as received",
       .arguments = {"get", "-i", server.url("/status/404")},
       .outputHas = {"HTTP/1.1 404 Not Found\r\n", "\r\n\r\nstatus 404"}},
      {.name = "-I sends HEAD and writes the head alone",
       .arguments = {"get", "-I", server.url("/body/10")},
       .outputHas = {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n"},
       .errors = ""},
      {.name = "-w says where redirects led, with what",
       .arguments =
           {"get", "-o", "/dev/null", "-w",
            R"(%{http_code} %{size_download} %{content_type} %{exitcode} %{url_effective}\n)",
            server.url("/redirect/2?to=/body/10")},
       .output = "200 10 application/octet-stream 0 " + server.url("/body/10") + "\n"},
      {.name = "-w writes 000 and the exit code of a request that got no response",
       .arguments = {"get", "-s", "-w", "%{http_code} %{exitcode}", "http://bad host/%zz"},
       .exitCode = 3,
       .output = "000 3"},
      {.name = "-w names a variable it does not know",
       .arguments = {"get", "-o", "/dev/null", "-w", "%{nope}|%%", server.url("/body/1")},
       .output = "|%",
       .errors = "ostrel: -w: unknown variable %{nope}\n"},
      {.name = "an unknown option is named, not the URL after it",
       .arguments = {"get", "--frobnicate", "X", server.url("/body/1")},
       .exitCode = 2,
       .errors = "ostrel get: unknown option --frobnicate (see 'ostrel get --help')\n",
       .requests = 0},
      {.name = "-O refuses a URL whose path names no file",
       .arguments = {"get", "-O", server.url("/")},
       .exitCode = 23,
       .errors = "ostrel: -O: the URL's path ends in no file name: " + server.url("/") + "\n",
       .requests = 0},
      {.name = "-k trusts a certificate nothing vouches for",
       .arguments = {"get", "-k", https.url("/body/10")},
       .output = FixtureServer::expectedBody(10),
       .errors = ""},
      {.name = "download -k trusts it too",
       .arguments = {"download", "-q", "-k", https.url("/bytes/10"), directory.file("insecure")},
       .output = "",
       .errors = ""},
      {.name = "--retry runs a request that met a 503 again, and ends with the last answer",
       .arguments = {"get", "--retry", "2", "--retry-delay", "0.01", server.url("/status/503")},
       .output = "status 503",
       .errorsHas = {"ostrel: the server answered HTTP 503; trying again in 0.01 s (1 of 2)\n",
                     "(2 of 2)\n"},
       .requests = 3},
      {.name = "--retry runs a request that timed out again",
       .arguments = {"get", "--retry", "1", "--retry-delay", "0.01", "--connect-timeout", "0.2",
                     unanswered.url()},
       .exitCode = 28,
       .output = "",
       .errorsHas = {"ostrel: the request timed out; trying again in 0.01 s (1 of 1)\n",
                     "\nostrel: the request timed out: Operation timed out after "}},
      {.name = "--retry leaves a request that succeeded alone",
       .arguments = {"get", "--retry", "3", server.url("/body/5")},
       .output = FixtureServer::expectedBody(5),
       .errors = "",
       .requests = 1},
      {.name = "-v shows the head that went out, credentials hidden",
       .arguments = {"get", "-v", "-u", "dora:secret", "-H", "Cookie: id=42",
                     server.url("/body/1")},
       .errorsHas = {"> GET /body/1 HTTP/1.1\n", "> Host: " + authority + "\n",
                     "> Authorization: Basic <hidden>\n", "> Cookie: <hidden>\n",
                     "> Accept-Encoding: "},
       .errorsLack = {"ZG9yYTpzZWNyZXQ=", "id=42"}},
      {.name = "-v hides a cookie the server sets, in its head and its event",
       .arguments = {"get", "-v", server.url("/login?user=dora")},
       .errorsHas = {"< Set-Cookie: <hidden>\n", "\"Set-Cookie\":\"<hidden>\""},
       .errorsLack = {"id-dora"}},
      {.name = "--show-credentials shows them",
       .arguments = {"get", "-v", "--show-credentials", "-u", "dora:secret", "-H", "Cookie: id=42",
                     server.url("/body/1")},
       .errorsHas = {"> Authorization: " + basic + "\n", "> Cookie: id=42\n"}},
      {.name = "download refuses a directory that is not there before fetching",
       .arguments = {"download", "-q", server.url("/bytes/10"), directory.path() + "/none/x"},
       .exitCode = 23,
       .errors = "ostrel: cannot write " + directory.path() + "/none/x: " + directory.path() +
                 "/none: No such file or directory\n",
       .requests = 0},
      {.name = "download refuses a path that names a directory",
       .arguments = {"download", "-q", server.url("/bytes/10"), adir + "/"},
       .exitCode = 23,
       .errors = "ostrel: " + adir + "/ names a directory; give the file's name too\n",
       .requests = 0},
      {.name = "download refuses a directory as its file",
       .arguments = {"download", "-q", server.url("/bytes/10"), adir},
       .exitCode = 23,
       .errors = "ostrel: " + adir + " is a directory; give the file's name too\n",
       .requests = 0},
      {.name = "serve --help lists serve's exit codes",
       .arguments = {"serve", "--help"},
       .outputHas = {"Exit codes of serve:\n", "    1  (--binary) a malformed frame",
                     "  130  interrupted by Ctrl-C"}},
      {.name = "get --help says -k disables verification and how -v hides credentials",
       .arguments = {"get", "--help"},
       .outputHas = {"DISABLES certificate verification", "--show-credentials",
                     "Authorization, Proxy-Authorization, Cookie and Set-Cookie are hidden"}},
  };
  for (const auto& c : cases) {
    const size_t before = server.requests().size();
    ChildProcess child(c.arguments);
    ASSERT_TRUE(child.write(c.input)) << c.name;
    child.closeInput();
    EXPECT_EQ(child.wait(kDeadline), c.exitCode) << c.name << ": " << child.errors();
    if (c.output) {
      EXPECT_EQ(child.output(), *c.output) << c.name;
    }
    for (const auto& piece : c.outputHas)
      EXPECT_NE(child.output().find(piece), std::string::npos) << c.name << ": " << child.output();
    if (c.errors) {
      EXPECT_EQ(child.errors(), *c.errors) << c.name;
    }
    for (const auto& piece : c.errorsHas)
      EXPECT_NE(child.errors().find(piece), std::string::npos) << c.name << ": " << child.errors();
    for (const auto& piece : c.errorsLack)
      EXPECT_EQ(child.errors().find(piece), std::string::npos) << c.name << ": " << child.errors();
    if (c.requests) {
      EXPECT_EQ(server.requests().size() - before, *c.requests) << c.name;
    }
  }
}

// -O writes into the working directory under the URL's last path segment, never a path of the
// server's choosing.
TEST(CurlHabits, RemoteNameIsTheLastPathSegment) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  ChildProcess child({"get", "-O", server.url("/redirect/1?to=/body/20")},
                     {.directory = directory.path()});
  child.closeInput();
  ASSERT_EQ(child.wait(kDeadline), 0) << child.errors();
  EXPECT_EQ(child.output(), "");
  EXPECT_EQ(ostrel::fixtures::fileContents(directory.file("1")), FixtureServer::expectedBody(20));

  // Encoded slashes stay as they are written: the name is one segment, inside the directory.
  const std::string escape = "ostrel-escape-" + std::to_string(::getpid());
  ChildProcess dots({"get", "-O", server.url("/a/..%2F..%2F" + escape)},
                    {.directory = directory.path()});
  dots.closeInput();
  EXPECT_EQ(dots.wait(kDeadline), 0) << dots.errors();
  struct stat info {};
  EXPECT_EQ(::stat(directory.file("..%2F..%2F" + escape).c_str(), &info), 0);
  EXPECT_NE(::stat((directory.path() + "/../../" + escape).c_str(), &info), 0);
  EXPECT_NE(::stat((directory.path() + "/../" + escape).c_str(), &info), 0);
}

// A reader that stops early (`ostrel get URL | head -c 10`): exit 23 with one line, as curl does,
// and no line with -s.
TEST(CurlHabits, AReaderThatGoesAwayIsAWriteError) {
  FixtureServer server;
  for (const bool silent : {false, true}) {
    std::vector<std::string> arguments{"get", server.url("/body/50000000")};
    if (silent)
      arguments.insert(arguments.begin() + 1, "-s");
    ChildProcess child(arguments);
    child.closeInput();
    ASSERT_TRUE(child.readAtLeast(10, kDeadline)) << child.errors();
    child.closeOutput();
    EXPECT_EQ(child.wait(kDeadline), 23) << child.errors();
    EXPECT_EQ(child.errors(),
              silent ? "" : "ostrel: the output was closed before the body ended (broken pipe)\n");
  }
}

// On a terminal the plugin's diagnostic lines and the bar share the screen: before each line the
// bar is wiped off its line, and it is drawn again after, so it never scrolls.
TEST(Download, TheProgressBarIsWipedBeforeEachDiagnosticLine) {
  FixtureServer server;
  ostrel::fixtures::TempDirectory directory;
  // Pieces further apart than the bar's redraws, so the plugin's later lines come after a draw.
  ChildProcess child(
      {"download", server.url("/slow/3000?piece=1000&interval_ms=150"), directory.file("f")},
      {.stderrIsTerminal = true});
  child.closeInput();
  ASSERT_EQ(child.wait(kDeadline), 0) << child.errors();
  EXPECT_NE(child.output().find("\u4e0b\u8f7d\u7ed3\u675f\n"), std::string::npos) << child.output();
  const std::string& bar = child.errors();
  const auto wipes = [&] {
    size_t count = 0;
    for (auto at = bar.find("\r\x1b[K"); at != std::string::npos; at = bar.find("\r\x1b[K", at + 1))
      ++count;
    return count;
  }();
  EXPECT_GE(wipes, 1u) << bar;
  // Every wipe is followed by the bar drawn again.
  EXPECT_EQ(bar.find("\r\x1b[K\r["), bar.find("\r\x1b[K")) << bar;
  EXPECT_NE(bar.find("] 100% 2.93 KiB / 2.93 KiB"), std::string::npos) << bar;
}

// Over HTTP/2 the status line is HTTP/2's own, as received, in -i and in -v alike.
TEST(Get, IncludeWritesTheStatusLineOfHttp2) {
  const auto& certificates = ostrel::fixtures::TestCertificates::get();
  ostrel::fixtures::NginxRunner server(ostrel::fixtures::NginxRunner::Options{
      .certificateFile = certificates.leaf.certificateFile,
      .privateKeyFile = certificates.leaf.privateKeyFile,
  });
  server.root().write("body", "over h2");
  auto run = runOstrel(
      {"get", "-i", "-v", "--cacert", certificates.ca.certificateFile, server.url("body")});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output.rfind("HTTP/2 200\r\n", 0), 0u) << run.output;
  EXPECT_EQ(run.output.substr(run.output.size() - 11), "\r\n\r\nover h2");
  EXPECT_NE(run.errors.find("> GET /body HTTP/2\n"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("< HTTP/2 200"), std::string::npos) << run.errors;
}

}  // namespace
