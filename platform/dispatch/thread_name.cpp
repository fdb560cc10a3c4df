#include <ostrel/dispatch/thread_name.h>

#include <pthread.h>

#include <algorithm>

namespace ostrel::dispatch {

std::string threadNameFor(std::string_view name, std::size_t limit) {
  limit = std::min(limit, kMaxThreadName);
  if (name.size() <= limit)
    return std::string(name);
  std::size_t end = limit;
  // Back off over continuation bytes (10xxxxxx) to the start of the sequence that would be cut.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
    --end;
  return std::string(name.substr(0, end));
}

// A thread's name only helps a person looking at the process, so a failure to set one (too long
// a name is ruled out; naming another thread writes its /proc entry, which could fail for lack of
// descriptors) leaves the old name and nothing else to do.
void nameCurrentThread(std::string_view name) {
  pthread_setname_np(pthread_self(), threadNameFor(name).c_str());
}

void nameThread(std::thread& thread, std::string_view name) {
  pthread_setname_np(thread.native_handle(), threadNameFor(name).c_str());
}

}  // namespace ostrel::dispatch