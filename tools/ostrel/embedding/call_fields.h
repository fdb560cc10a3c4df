#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ostrel/host/encodable_value.h>

namespace ostrel {

// Reading the fields of a call's or an event's argument map, which is a map with string keys.
// Each returns "absent" (null, "", 0) when the arguments are not a map, the field is missing or
// it is of another kind.

const host::EncodableValue* fieldOf(const host::EncodableValue& arguments, const char* name);
// A string field, or null.
const std::string* stringFieldOf(const host::EncodableValue& arguments, const char* name);
// A byte list field (an event's body chunk), or null.
const std::vector<uint8_t>* bytesFieldOf(const host::EncodableValue& arguments, const char* name);
// A string field, or "".
std::string textOf(const host::EncodableValue& arguments, const char* name);
// An integer or float field as a double, or 0.
double numberOf(const host::EncodableValue& arguments, const char* name);

}  // namespace ostrel
