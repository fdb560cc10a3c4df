#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace ostrel::tools_test {
namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

}  // namespace

std::string ostrelBinary() {
  return OSTREL_BINARY;
}

namespace {

// The pair of descriptors that becomes the child's standard error: (ours, the child's).
std::pair<int, int> errorChannel(bool terminal) {
  if (!terminal) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe failed");
    return {err[0], err[1]};
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) || ::unlockpt(master))
    throw std::runtime_error("no pseudo-terminal");
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0)
    throw std::runtime_error("cannot open the pseudo-terminal");
  return {master, slave};
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, Options options) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  const auto [errorOurs, errorTheirs] = errorChannel(options.stderrIsTerminal);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errorTheirs, STDERR_FILENO);
  if (!options.directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
  std::vector<std::string> words{ostrelBinary()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry)
    environment.push_back(*entry);
  for (auto& entry : options.environment)
    environment.push_back(entry.data());
  environment.push_back(nullptr);
  const int failed =
      posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(errorTheirs);
  input_ = in[1];
  outputFd_ = out[0];
  errorFd_ = errorOurs;
  if (failed)
    throw std::runtime_error("cannot start " + words[0]);
  // A child that stops reading must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  closeFd(input_);
  closeFd(outputFd_);
  closeFd(errorFd_);
  if (!exitCode_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

void ChildProcess::closeInput() {
  closeFd(input_);
}

void ChildProcess::closeOutput() {
  closeFd(outputFd_);
}

bool ChildProcess::pump(Clock::time_point until) {
  pollfd fds[2] = {{outputFd_, POLLIN, 0}, {errorFd_, POLLIN, 0}};
  if (outputFd_ < 0 && errorFd_ < 0)
    return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  const int ready = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
  if (ready <= 0)
    return ready < 0 && errno == EINTR;
  int* fdsOwned[2] = {&outputFd_, &errorFd_};
  std::string* buffers[2] = {&output_, &errors_};
  char chunk[64 * 1024];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0)
      continue;
    const ssize_t got = ::read(*fdsOwned[i], chunk, sizeof chunk);
    if (got > 0) {
      buffers[i]->append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {  // a terminal whose child has gone reads EIO
      closeFd(*fdsOwned[i]);
    }
  }
  return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    const auto end = output_.find('\n');
    if (end != std::string::npos) {
      std::string line = output_.substr(0, end);
      output_.erase(0, end + 1);
      return line;
    }
    if (Clock::now() >= until || !pump(until))
      return std::nullopt;
  }
}

bool ChildProcess::readAtLeast(std::size_t count, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (output_.size() < count) {
    if (Clock::now() >= until || !pump(until))
      return false;
  }
  return true;
}

std::string ChildProcess::take(std::size_t count) {
  std::string taken = output_.substr(0, count);
  output_.erase(0, count);
  return taken;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (outputFd_ >= 0 || errorFd_ >= 0) {
    if (Clock::now() >= until)
      return std::nullopt;
    pump(until);
  }
  // Both pipes ended, so the child has exited or is about to: wait for its exit on a pidfd.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (exited < 0)
    return std::nullopt;
  pollfd fd = {exited, POLLIN, 0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  const int ready = ::poll(&fd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
  ::close(exited);
  int status = 0;
  if (ready != 1 || ::waitpid(pid_, &status, 0) != pid_)
    return std::nullopt;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exitCode_;
}

}  // namespace ostrel::tools_test