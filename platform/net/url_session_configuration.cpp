#include <ostrel/net/url_session_configuration.h>

namespace net {

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
  return URLSessionConfiguration();
}

}  // namespace net
