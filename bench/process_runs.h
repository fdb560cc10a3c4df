#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Runs of a benchmark's sides as child processes, timed from outside: from just before the fork
// to the reap, with the child's own resource use (peak RSS, context switches) from wait4.
namespace ostrel::bench {

using Clock = std::chrono::steady_clock;

// A running child. Its standard input and output are pipes to the parent when asked for (the
// parent's ends here, -1 otherwise, when they are /dev/null); its standard error is the parent's.
struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  Clock::time_point started;
};

// How a child ended.
struct Finished {
  double seconds = 0;  // from before the fork to the reap
  int exitCode = -1;   // -1 when it did not exit normally
  rusage usage{};
};

// Starts `arguments` (the program is looked up in PATH); throws std::runtime_error when it cannot.
Child start(const std::vector<std::string>& arguments, bool pipeInput, bool pipeOutput);
// Closes the parent's ends of the child's pipes and waits for it to end.
Finished reap(Child& child);
// Starts `arguments` with no pipes and waits for it to end.
Finished runToEnd(const std::vector<std::string>& arguments);
// Reads one line (without its newline) from the child's output; "" at its end or when `timeout`
// passes first.
std::string readLine(const Child& child, std::chrono::milliseconds timeout);

// The path of the running program, to start it again in another mode.
std::string selfPath();
// The path of `relative` in the build tree the running program was built in (the parent of its
// own folder): "tools/ostrel/ostrel".
std::string inBuildTree(const std::string& relative);

double median(std::vector<double> values);

// Peak RSS in MiB from a wait4 resource use (ru_maxrss is in KiB).
double peakMiB(const rusage& usage);
// Voluntary and involuntary context switches.
long contextSwitches(const rusage& usage);

}  // namespace ostrel::bench