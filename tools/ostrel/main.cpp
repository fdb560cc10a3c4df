#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <ostrel/net/receive_buffer.h>
#include <ostrel/net/trust.h>
#include <ostrel/plugin/Diagnostics.h>
#include "commands/command_line.h"
#include "commands/demo.h"
#include "commands/exit_status.h"
#include "commands/transfer_commands.h"
#include "serve/serve_commands.h"
#include "terminal/interrupt_signal.h"

namespace {

// Adds the --cacert anchors; false (after saying why) when a file holds no usable certificate.
bool addTrustAnchors(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    if (!ostrel::net::TrustStore::addAnchorsFromFile(file)) {
      std::fprintf(stderr, "ostrel: --cacert %s holds no PEM certificate (see 'ostrel --help')\n",
                   file.c_str());
      return false;
    }
  }
  return true;
}

// A larger pipe on standard output means fewer wake-ups of the reader (and of this process)
// per MiB streamed.
void widenOutputPipe() {
  constexpr int kPipeBytes = 1 << 20;
  if (::fcntl(STDOUT_FILENO, F_GETPIPE_SZ) > 0)
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeBytes);
}

// A reader that goes away early (`ostrel get URL | head -c 10`) makes a write fail with EPIPE,
// which get and download report as curl does (exit 23), instead of the signal ending them.
void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

struct Run {
  int operator()(const ostrel::DemoCommand&) const { return ostrel::runDemo(); }
  int operator()(const ostrel::GetCommand& command) const {
    ignoreBrokenPipes();
    widenOutputPipe();
    return ostrel::runGet(command);
  }
  int operator()(const ostrel::DownloadCommand& command) const {
    ignoreBrokenPipes();
    return ostrel::runDownload(command);
  }
  int operator()(const ostrel::ServeCommand& command) const {
    // The plugin's diagnostic lines must not mix with the protocol on standard output.
    ostrel::plugin::Diagnostics::setFileDescriptor(STDERR_FILENO);
    widenOutputPipe();
    return command.binary ? ostrel::serveBinaryFrames(STDIN_FILENO, STDOUT_FILENO)
                          : ostrel::serveJsonLines(STDIN_FILENO, STDOUT_FILENO, command.stateDir);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Body chunks are allocated on the I/O, delegate and platform threads and freed on another;
  // with an arena per thread, glibc keeps each arena's freed chunks and a long stream's peak
  // memory doubles. One arena costs nothing measurable here.
  mallopt(M_ARENA_MAX, 1);
  // The binary allocates with jemalloc (CMakeLists.txt), whose page map covers the whole address
  // space of every block: with 128 KiB receive buffers (one byte short, for libcurl's own extra
  // byte) 10,000 requests held open through serve take about 10 MiB less than with 512 KiB ones.
  ostrel::net::setReceiveBufferBytes((std::size_t{128} << 10) - 1);
  // Before any thread exists, so that every thread inherits the blocked signal.
  ostrel::InterruptSignal::blockInProcess();
  auto parsed = ostrel::parseCommandLine(argc, argv);
  if (auto* usage = std::get_if<ostrel::Usage>(&parsed)) {
    std::fputs(usage->text.c_str(), usage->exitCode == 0 ? stdout : stderr);
    return usage->exitCode;
  }
  const auto& line = std::get<ostrel::CommandLine>(parsed);
  if (!addTrustAnchors(line.caCertificates))
    return ostrel::exit_code::usage;
  if (line.insecure)
    ostrel::net::TrustStore::acceptAnyServer();
  return std::visit(Run{}, line.command);
}
