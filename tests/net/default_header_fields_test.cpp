/*
 * Checks the User-Agent text and the way default header fields join a caller's list. The defaults,
 * User-Agent and Accept, go behind the caller's fields, and each gives way to a field of the same
 * name.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include <ostrel/net/transfer/default_header_fields.h>

namespace ostrel::net {
namespace {

TEST(DefaultHeaderFields, UserAgentNamesOstrelAndLibcurlVersions) {
  const std::string& agent = defaultUserAgent();
  EXPECT_TRUE(agent.starts_with("ostrel/")) << agent;
  // curl_version_info reports the libcurl loaded at run time, so the expected suffix follows the
  // library in use.
  const std::string curl = std::string(" libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  EXPECT_TRUE(agent.ends_with(curl)) << agent;
  // "ostrel/" then a version of digits and dots.
  const std::string version = agent.substr(7, agent.size() - 7 - curl.size());
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}

TEST(DefaultHeaderFields, AddedAfterTheCallersFields) {
  const auto fields = withDefaultHeaderFields({{"X-One", "1"}});
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"X-One", "1"}));
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"User-Agent", defaultUserAgent()}));
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"Accept", "*/*"}));
}

// Two fields in and two out: a match that minded case would append both defaults and give four.
TEST(DefaultHeaderFields, TheCallersOwnWinWhateverTheirCase) {
  const auto fields = withDefaultHeaderFields({{"user-agent", "mine"}, {"ACCEPT", "text/html"}});
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].second, "mine");
  EXPECT_EQ(fields[1].second, "text/html");
}

}  // namespace
}  // namespace ostrel::net
