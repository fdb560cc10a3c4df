/*
 * Counts the heap bytes taken through the global operator new and throws std::bad_alloc when a
 * request would pass the limit. The operators go through allocate() and release(), which both
 * measure a block by its usable size, so a freed block takes off exactly what it added.
 */
#include "allocation_limit.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace ostrel::host::test_support {
namespace {

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> limit{kNoLimit};
std::atomic<bool> refused{false};

void* allocate(std::size_t size) {
  // Checking size first keeps the subtraction from wrapping. With limit 100, held 80 and size 30,
  // 80 > 70 refuses.
  if (size > limit.load(std::memory_order_relaxed) ||
      held.load(std::memory_order_relaxed) > limit.load(std::memory_order_relaxed) - size) {
    refused.store(true, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would pass for exhausted memory.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr)
    throw std::bad_alloc();
  held.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr)
    return;
  // The size must be read before the block is freed.
  held.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

AllocationLimit::AllocationLimit(std::size_t bytes) {
  refused.store(false);
  limit.store(held.load() + bytes);
}

AllocationLimit::~AllocationLimit() {
  limit.store(kNoLimit);
}

bool AllocationLimit::refusedAny() const {
  return refused.load();
}

}  // namespace ostrel::host::test_support
void* operator new(std::size_t size) {
  return ostrel::host::test_support::allocate(size);
}
void* operator new[](std::size_t size) {
  return ostrel::host::test_support::allocate(size);
}
void operator delete(void* block) noexcept {
  ostrel::host::test_support::release(block);
}
void operator delete[](void* block) noexcept {
  ostrel::host::test_support::release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  ostrel::host::test_support::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  ostrel::host::test_support::release(block);
}
