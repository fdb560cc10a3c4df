/*
 * Asks the libcurl and OpenSSL in use for their version strings, with "unknown" when curl gives
 * none.
 */
#include <ostrel/net/library_versions.h>

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace ostrel::net {

LibraryVersions libraryVersions() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return {curl && curl->version ? curl->version : "unknown", OpenSSL_version(OPENSSL_VERSION)};
}

}  // namespace ostrel::net
