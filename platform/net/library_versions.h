#pragma once

#include <string>

namespace ostrel::net {

// The versions of the libraries the URL loading system runs on, as they report themselves at
// run time (which may be newer than the headers it was built with). Any thread.
struct LibraryVersions {
  std::string curl;     // "7.88.1"
  std::string openssl;  // "OpenSSL 3.0.17 1 Jul 2025"
};

LibraryVersions libraryVersions();

}  // namespace ostrel::net