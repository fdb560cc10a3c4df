/*
 * Starts child processes, talks to them through pipes and measures them from outside. start hands
 * back a Child with the parent's pipe ends and the start time, and reap turns it into a Finished
 * once the process has ended. Output has to be read between the two, as readLine does, because
 * reap closes the pipes before it waits.
 */
#include "process_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace ostrel::bench {
namespace {

void makePipe(int ends[2]) {
  // Close-on-exec keeps the raw ends out of the started program; the copies that dup2 makes on 0
  // and 1 lose the flag and stay open.
  if (pipe2(ends, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
}

void closeIfOpen(int& fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

}  // namespace

Child start(const std::vector<std::string>& arguments, bool pipeInput, bool pipeOutput) {
  std::vector<char*> argv;
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipeInput)
    makePipe(in);
  if (pipeOutput)
    makePipe(out);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeInput)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipeOutput)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Child child;
  child.started = Clock::now();
  const int failed = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends: while it held out[1], reading the output would never reach
  // end of file.
  closeIfOpen(in[0]);
  closeIfOpen(out[1]);
  child.input = in[1];
  child.output = out[0];
  if (failed != 0) {
    closeIfOpen(child.input);
    closeIfOpen(child.output);
    throw std::runtime_error("cannot start " + arguments[0]);
  }
  return child;
}

Finished reap(Child& child) {
  // Closing the input first lets a child that reads to end of file finish; waiting first could
  // hang.
  closeIfOpen(child.input);
  closeIfOpen(child.output);
  Finished finished;
  int status = 0;
  while (wait4(child.pid, &status, 0, &finished.usage) < 0) {
    if (errno != EINTR)
      throw std::runtime_error("wait4 failed");
  }
  finished.seconds = std::chrono::duration<double>(Clock::now() - child.started).count();
  finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

Finished runToEnd(const std::vector<std::string>& arguments) {
  Child child = start(arguments, false, false);
  return reap(child);
}

std::string readLine(const Child& child, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  for (;;) {
    // Worked out again for each byte, so the timeout bounds the whole line and not each wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{child.output, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
      return "";
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from the pipe; an unfinished last
    // line is dropped.
    if (read(child.output, &c, 1) != 1)
      return "";
    if (c == '\n')
      return line;
    line += c;
  }
}

std::string selfPath() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    throw std::runtime_error("cannot read /proc/self/exe");
  return std::string(path, static_cast<size_t>(length));
}

std::string inBuildTree(const std::string& relative) {
  // With the program at /b/bench/x, "tools/ostrel/ostrel" gives /b/tools/ostrel/ostrel.
  return (std::filesystem::path(selfPath()).parent_path().parent_path() / relative).string();
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  // For 8, 1, 4, 2 the sorted values are 1, 2, 4, 8 and middle is 2, giving (2 + 4) / 2 = 3.
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double peakMiB(const rusage& usage) {
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

long contextSwitches(const rusage& usage) {
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

}  // namespace ostrel::bench
