#pragma once

#include <string>

namespace ostrel {

// The --cookie-jar FILE of get and download: the file's cookies go into the process's shared
// cookie store before the request, and every cookie of the store (session cookies included) goes
// back to the file after it, so that a login in one run is known to the next. The file is in
// Netscape format and is replaced atomically. Each says on standard error why it failed, naming
// `command`; a file that does not exist yet loads as empty.
bool loadCookieJar(const std::string& path, const char* command);
bool saveCookieJar(const std::string& path, const char* command);

}  // namespace ostrel
