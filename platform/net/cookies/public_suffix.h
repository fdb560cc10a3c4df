#pragma once

#include <string>

namespace ostrel::net::detail {

// Whether `domain` (lower case, no leading dot) is a public suffix such as "com" or "co.uk",
// under which anyone may register a name: a cookie for such a domain would reach every site
// below it. Answered by libpsl from the system's Public Suffix List (the publicsuffix package),
// or libpsl's built-in copy when that file is missing. A name under no listed suffix counts as
// one when it has a single label ("localhost", "example").
//
// Threads: any; the list is loaded once, on first use.
bool isPublicSuffix(const std::string& domain);

}  // namespace ostrel::net::detail