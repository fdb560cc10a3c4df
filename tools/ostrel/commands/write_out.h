#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// What `get -w FORMAT` can say about the request that ran.
struct WriteOutValues {
  int httpCode = 0;          // %{http_code}, %{response_code}: 000 when no response came
  int64_t sizeDownload = 0;  // %{size_download}: body bytes received, after decoding
  double timeTotal = 0;      // %{time_total}: seconds, from the request to its end
  std::string urlEffective;  // %{url_effective}: the URL of the last request sent
  std::string contentType;   // %{content_type}
  int exitCode = 0;          // %{exitcode}
};

// FORMAT with its variables replaced, as curl writes them; \n, \r, \t and %% are taken as curl
// takes them. A variable it does not know is written as nothing and named in `unknown`.
struct WriteOut {
  std::string text;
  std::vector<std::string> unknown;
};
WriteOut formatWriteOut(std::string_view format, const WriteOutValues& values);

}  // namespace ostrel
