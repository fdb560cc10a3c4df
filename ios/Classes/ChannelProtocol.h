#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <ostrel/host/encodable_value.h>

// The names of the "ostrel_plugin" channel as both of its ends spell them: the methods the Dart
// side calls, the events the plugin sends back, the keys of their argument maps and the forms of
// the error texts. The plugin and every host of it use these, so that a rename fails to compile
// where it would break the other end.
namespace ostrel::plugin::protocol {

inline constexpr const char* kName = "ostrel_plugin";

// Calls to the plugin. "request" starts a request or a download, "cancel" stops one; each names
// the request by its "key".
inline constexpr const char* kRequest = "request";
inline constexpr const char* kCancel = "cancel";

// Events from the plugin, each with the request's "key" in its arguments. A request ends with
// exactly one of "onComplete" and "onError".
inline constexpr const char* kOnResponse = "onResponse";
inline constexpr const char* kOnData = "onData";
inline constexpr const char* kOnDownload = "onDownload";
inline constexpr const char* kOnComplete = "onComplete";
inline constexpr const char* kOnError = "onError";

// Keys of the argument maps.
namespace arg {
// Of every call and every event.
inline constexpr const char* kKey = "key";
// Of "request".
inline constexpr const char* kMethod = "method";
inline constexpr const char* kURL = "url";
inline constexpr const char* kHeaders = "headers";
inline constexpr const char* kBody = "body";
inline constexpr const char* kProxyHost = "proxyHost";
inline constexpr const char* kProxyPort = "proxyPort";
inline constexpr const char* kConnectTimeout = "connectTimeout";
inline constexpr const char* kReceiveTimeout = "receiveTimeout";
inline constexpr const char* kSavePath = "savePath";
// Of the events: "statusCode" and "header" of "onResponse", "data" of "onData", "loaded" of
// "onDownload", "total" of all three, "error" of "onError" (and of the reply to "cancel").
inline constexpr const char* kStatusCode = "statusCode";
inline constexpr const char* kHeader = "header";
inline constexpr const char* kData = "data";
inline constexpr const char* kLoaded = "loaded";
inline constexpr const char* kTotal = "total";
inline constexpr const char* kError = "error";
}  // namespace arg

// The error code of the reply to a call outside the protocol, and the "error" text of the reply
// to "cancel".
inline constexpr const char* kInvalidArguments = "invalid_arguments";
inline constexpr const char* kCancelledReply = "cancelled";

// Why the arguments of a call to `method` are outside the protocol, as the message of its
// "invalid_arguments" reply; nullopt when they are not. Every call's arguments are a map with
// string keys whose "key" is a string, and a "request" also carries "method" and "url" as
// strings. Only a "request" that passes starts a request.
std::optional<std::string> argumentsRefusal(const std::string& method,
                                            const host::EncodableValue& arguments);

// The forms of the "error" text of "onError": a transfer that failed gives its error's
// description inside "Optional(" and ")"; a URL that cannot be used gives "Url Error " and the
// URL as it was given; a download whose file cannot be put in place gives the file error's
// description alone.
inline constexpr std::string_view kFailureOpen = "Optional(";
inline constexpr std::string_view kFailureClose = ")";
inline constexpr std::string_view kUnusableURL = "Url Error ";

inline std::string failureText(const std::string& description) {
  return std::string(kFailureOpen) + description + std::string(kFailureClose);
}
inline std::string unusableURLText(const std::string& url) {
  return std::string(kUnusableURL) + url;
}

}  // namespace ostrel::plugin::protocol
