#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::tools_test {

// The built `ostrel` run as a user runs it: its standard input, output and error are pipes that
// the test holds. Every wait has a deadline; nothing sleeps.
// One thread uses it. The destructor kills a child that is still running and reaps it.
class ChildProcess {
 public:
  struct Options {
    // Standard error is a terminal (a pseudo-terminal the test reads) instead of a pipe.
    bool stderrIsTerminal = false;
    // "NAME=value" entries added to the environment the child inherits.
    std::vector<std::string> environment = {};
    // The child's working directory; the test's own when empty.
    std::string directory = {};
  };

  explicit ChildProcess(const std::vector<std::string>& arguments)
      : ChildProcess(arguments, Options{}) {}
  ChildProcess(const std::vector<std::string>& arguments, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's standard input (false when it cannot).
  bool write(const std::string& bytes);
  void closeInput();
  // Closes the read end of standard output, as a reader that has had enough does.
  void closeOutput();

  // Reads standard output until it holds a whole line, and takes that line (without its line
  // break); nullopt at the deadline or the end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds deadline);
  // Reads standard output until at least `count` bytes are buffered; false at deadline or end.
  bool readAtLeast(std::size_t count, std::chrono::milliseconds deadline);
  // Takes `count` buffered bytes of standard output.
  std::string take(std::size_t count);

  // Reads both outputs to their end and reaps the child: its exit code (128 + signal when a
  // signal ended it), or nullopt at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline);

  // Standard output's read end, for a test that reads it another way (splice); still owned here.
  int outputFd() const { return outputFd_; }
  const std::string& output() const { return output_; }  // standard output not yet taken
  const std::string& errors() const { return errors_; }

 private:
  // Moves what the pipes hold into the buffers, waiting until `until`; false once both ended or
  // the deadline passed without anything new.
  bool pump(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int input_ = -1, outputFd_ = -1, errorFd_ = -1;
  std::string output_, errors_;
  std::optional<int> exitCode_;
};

// The path of the built binary.
std::string ostrelBinary();

}  // namespace ostrel::tools_test