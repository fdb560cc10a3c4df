#pragma once

#include <functional>
#include <string>
#include <vector>

// Paired rounds: a case and its reference measured one right after the other in every round, the
// side that goes first alternating, so that neither always meets a warm or a busy machine. Each
// round gives one ratio, the case's time over its reference's.
namespace ostrel::bench {

// One run of a side: its seconds, whether it did all it should, and its peak RSS in KiB (0 when
// not known).
struct Run {
  double seconds = 0;
  bool ok = false;
  long peakKiB = 0;
};

// A case and its reference, and what their rounds gave.
struct Pair {
  std::string name;
  std::string reference;
  std::function<Run()> measure;
  std::function<Run()> measureReference;
  std::vector<double> ratios{};
  std::vector<double> seconds{};
  std::vector<double> referenceSeconds{};
  long peakKiB = 0;  // the case's highest
  bool failed = false;
};

// Runs both sides of `pair` once, in the order that round number `round` gives them.
void measureRound(Pair& pair, int round);

// Prints the pair's line for bench/run-all: "ratio", its name, its reference, the median, lowest
// and highest ratio, then `note` (with " (a run FAILED)" after it when a run failed).
void printRatio(const Pair& pair, const std::string& note);

// "<median seconds> s vs <median reference seconds> s", the usual note.
std::string medianTimes(const Pair& pair);

}  // namespace ostrel::bench