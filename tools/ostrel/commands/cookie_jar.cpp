/*
 * Loads and saves the process's shared cookie store as a Netscape file; both directions hand the
 * store's optional error to one helper that turns it into a bool.
 */
#include "commands/cookie_jar.h"

#include <cstdio>

#include <ostrel/net/cookies/http_cookie_storage.h>

namespace ostrel {
namespace {

// An empty `error` gives true and prints nothing; `what` is the verb in "cannot read the cookie
// jar".
bool reported(const std::optional<net::Error>& error, const char* command, const char* what,
              const std::string& path) {
  if (!error)
    return true;
  std::fprintf(stderr, "ostrel %s: cannot %s the cookie jar %s: %s\n", command, what, path.c_str(),
               error->localizedDescription().c_str());
  return false;
}

}  // namespace

bool loadCookieJar(const std::string& path, const char* command) {
  return reported(net::HTTPCookieStorage::shared()->loadNetscapeFile(path), command, "read", path);
}

bool saveCookieJar(const std::string& path, const char* command) {
  return reported(net::HTTPCookieStorage::shared()->saveNetscapeFile(path), command, "write", path);
}

}  // namespace ostrel
