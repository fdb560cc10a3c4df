#pragma once

#include <memory>
#include <optional>
#include <string>

#include <ostrel/net/cookies/http_cookie_storage.h>
#include <ostrel/net/url_request.h>
#include <ostrel/net/url_session_configuration.h>

namespace ostrel::net::detail {

// The cookies of one task on its way through redirects: the Cookie field each hop sends, taken
// from the session's store, and the Set-Cookie fields each response head brings, put into it.
// Nothing is exchanged when the configuration keeps no cookies; a request that sets its own
// Cookie field sends that one on every hop, while what the server sets is still kept.
//
// Threads: the loop thread of the task's transfer; the store guards itself.
class CookieExchange {
 public:
  CookieExchange(const URLSessionConfiguration& configuration, const URLRequest& request);

  // The Cookie field value for a hop to `url`, or nothing when the hop sends none of the store's.
  std::optional<std::string> fieldFor(const std::string& url) const;
  // Stores what the Set-Cookie fields of a response head from `url` set.
  void accept(const HeaderFields& fields, const std::string& url) const;

 private:
  std::shared_ptr<HTTPCookieStorage> store_;
  bool sendsStored_ = false;
};

}  // namespace ostrel::net::detail