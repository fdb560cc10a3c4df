#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the fuzzer with a report when a property does not hold: libFuzzer saves the input that
// broke it.
#define FUZZ_REQUIRE(condition, what)                                                  \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "property broken: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)
