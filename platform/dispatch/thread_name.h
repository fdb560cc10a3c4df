#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace ostrel::dispatch {

// The longest thread name Linux keeps, in bytes (the kernel's 16 with its terminating NUL).
inline constexpr std::size_t kMaxThreadName = 15;

// Names the calling thread, as `top -H`, `ps -L`, debuggers and /proc/self/task/*/comm show it.
// A longer name is cut to kMaxThreadName bytes, never inside a UTF-8 sequence.
void nameCurrentThread(std::string_view name);
// Names `thread` from the thread that started it, so that the name is in place before the
// starter goes on, whenever the new thread first runs.
void nameThread(std::thread& thread, std::string_view name);

// `name` cut as nameCurrentThread would cut it, or to `limit` bytes when that is less.
std::string threadNameFor(std::string_view name, std::size_t limit = kMaxThreadName);

}  // namespace ostrel::dispatch