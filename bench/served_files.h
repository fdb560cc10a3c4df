#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <ostrel/testserver/temp_directory.h>
#include "fixtures/nginx_runner.h"

// Files the benchmarks set up around a loopback nginx: the bodies it serves and the curl
// configurations that ask for them.
namespace ostrel::bench {

// A sparse file of `size` bytes in the served directory; throws std::runtime_error when it cannot.
inline void makeSparseFile(const fixtures::NginxRunner& nginx, const std::string& name,
                           std::uint64_t size) {
  const int fd = ::open(nginx.root().file(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw std::runtime_error("cannot make " + name);
  ::close(fd);
}

// A curl configuration ("-K") asking for `url` `count` times, each body to /dev/null, written to
// "small.curlrc" in `directory`; returns its path.
inline std::string writeCurlConfig(const fixtures::TempDirectory& directory, const std::string& url,
                                   int count) {
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
  return directory.write("small.curlrc", lines);
}

}  // namespace ostrel::bench