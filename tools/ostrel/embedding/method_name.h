#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel {

// The method name at the start of an encoded method call, read without decoding the rest, so
// that a large "onData" is never copied just to learn what it is. Empty when it is not there.
std::string_view methodNameOf(std::span<const uint8_t> message);

}  // namespace ostrel
