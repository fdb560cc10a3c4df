#include <ostrel/dispatch/thread_name.h>

#include <pthread.h>

namespace dispatch {

std::string threadNameFor(std::string_view name) {
  if (name.size() <= kMaxThreadName)
    return std::string(name);
  std::size_t end = kMaxThreadName;
  // Back off over continuation bytes (10xxxxxx) to the start of the sequence that would be cut.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
    --end;
  return std::string(name.substr(0, end));
}

void nameCurrentThread(std::string_view name) {
  // Fails only for a name that is too long, which threadNameFor rules out.
  pthread_setname_np(pthread_self(), threadNameFor(name).c_str());
}

}  // namespace dispatch
