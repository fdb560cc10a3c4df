/*
 * Builds configurations from the member defaults, as the constructor is private.
 */
#include <ostrel/net/url_session_configuration.h>

namespace ostrel::net {

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
  return URLSessionConfiguration();
}

}  // namespace ostrel::net
