#pragma once

#include <ostrel/foundation/error.h>

// The URL loading system reports errors with the platform's general error object; these names let
// its users say net::Error as they say net::URL.
namespace ostrel::net {

using foundation::Error;
using foundation::NSCocoaErrorDomain;
using foundation::NSPOSIXErrorDomain;
using foundation::NSURLErrorDomain;
namespace URLError = foundation::URLError;
namespace CocoaError = foundation::CocoaError;

}  // namespace ostrel::net