#pragma once

#include <cstddef>

namespace ostrel::host::test_support {

// Replaces the test program's global operator new so that a test can cap the memory that the
// program holds: while a limit is set, an allocation that would take the bytes held above it
// throws std::bad_alloc, as it would in a process under a memory limit.
//
// Threads: any; the limit applies to every thread while it is set.
class AllocationLimit {
 public:
  // Caps the bytes held from now on at what is held now plus `bytes`.
  explicit AllocationLimit(std::size_t bytes);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

  // True once an allocation has been refused while this limit stood.
  bool refusedAny() const;
};

}  // namespace ostrel::host::test_support