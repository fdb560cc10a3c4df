#pragma once

#include <string>

namespace ostrel::plugin {

// The text of a double as the plugin writes it in diagnostic lines and header values: the
// shortest digits that read back as the same value; plain notation from 1e-4 up to 1e16, with
// ".0" on whole numbers (0.5, 1.0, -1000.0), exponent notation outside it (1e-05, 1e+16), and
// inf, -inf, nan.
//
// Threads: any; pure.
std::string shortestText(double value);

}  // namespace ostrel::plugin
