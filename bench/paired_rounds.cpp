/*
 * Runs a case and its reference in rounds whose results pile up in the Pair, from which printRatio
 * and medianTimes then take their medians.
 */
#include "paired_rounds.h"

#include <algorithm>
#include <cstdio>

#include "process_runs.h"

namespace ostrel::bench {

void measureRound(Pair& pair, int round) {
  // Even rounds run the reference first, odd rounds the case; the two references below map the
  // runs back to their sides, whichever went first.
  const bool referenceFirst = round % 2 == 0;
  const Run first = referenceFirst ? pair.measureReference() : pair.measure();
  const Run second = referenceFirst ? pair.measure() : pair.measureReference();
  const Run& subject = referenceFirst ? second : first;
  const Run& reference = referenceFirst ? first : second;
  pair.failed = pair.failed || !subject.ok || !reference.ok;
  pair.ratios.push_back(subject.seconds / reference.seconds);
  pair.seconds.push_back(subject.seconds);
  pair.referenceSeconds.push_back(reference.seconds);
  pair.peakKiB = std::max(pair.peakKiB, subject.peakKiB);
}

// Needs at least one ratio, since min_element and max_element of an empty vector give end(), which
// must not be dereferenced.
void printRatio(const Pair& pair, const std::string& note) {
  std::printf("ratio\t%s\t%s\t%.2f\t%.2f\t%.2f\t%s%s\n", pair.name.c_str(), pair.reference.c_str(),
              median(pair.ratios), *std::min_element(pair.ratios.begin(), pair.ratios.end()),
              *std::max_element(pair.ratios.begin(), pair.ratios.end()), note.c_str(),
              pair.failed ? " (a run FAILED)" : "");
}

std::string medianTimes(const Pair& pair) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f s vs %.3f s", median(pair.seconds),
                median(pair.referenceSeconds));
  return text;
}

}  // namespace ostrel::bench
