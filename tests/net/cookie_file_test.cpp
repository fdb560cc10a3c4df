#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <ostrel/net/cookies/http_cookie_storage.h>
#include <ostrel/testserver/temp_directory.h>
#include "fixtures/reading.h"

namespace ostrel::net {
namespace {

URL url(const std::string& text) {
  return *URL::parse(text);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CookieFile, SavedCookiesLoadBackTheSame) {
  fixtures::TempDirectory directory;
  const std::string jar = directory.path() + "/cookies.txt";
  HTTPCookieStorage first;
  first.setCookiesFromResponseHeaders(
      {{"Set-Cookie", "session=abc"},
       {"Set-Cookie", "wide=1; Domain=example.com; Path=/app; Secure; HttpOnly; Max-Age=3600"},
       {"Set-Cookie", "gone=1; Max-Age=0"}},
      url("https://www.example.com/app/login"));
  ASSERT_FALSE(first.saveNetscapeFile(jar));

  HTTPCookieStorage second;
  ASSERT_FALSE(second.loadNetscapeFile(jar));
  const auto saved = first.cookies();
  const auto loaded = second.cookies();
  ASSERT_EQ(loaded.size(), 2u);
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i].name, saved[i].name);
    EXPECT_EQ(loaded[i].value, saved[i].value);
    EXPECT_EQ(loaded[i].domain, saved[i].domain);
    EXPECT_EQ(loaded[i].path, saved[i].path);
    EXPECT_EQ(loaded[i].secure, saved[i].secure);
    EXPECT_EQ(loaded[i].httpOnly, saved[i].httpOnly);
    EXPECT_EQ(loaded[i].hostOnly, saved[i].hostOnly);
    EXPECT_EQ(loaded[i].isSessionOnly(), saved[i].isSessionOnly());
  }
  EXPECT_EQ(second.cookieHeaderForURL(url("https://api.example.com/app/x")).value_or(""), "wide=1");
  EXPECT_EQ(second.cookieHeaderForURL(url("https://www.example.com/app/x")).value_or(""),
            "session=abc; wide=1");
}

TEST(CookieFile, WrittenInTheFormatCurlReads) {
  fixtures::TempDirectory directory;
  const std::string jar = directory.path() + "/cookies.txt";
  HTTPCookieStorage storage;
  storage.setCookiesFromResponseHeaders(
      {{"Set-Cookie", "h=1; HttpOnly"},
       {"Set-Cookie", "d=2; Domain=example.com; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}},
      url("http://example.com/"));
  ASSERT_FALSE(storage.saveNetscapeFile(jar));
  EXPECT_EQ(fixtures::fileContents(jar),
            "# Netscape HTTP Cookie File\n"
            "#HttpOnly_example.com\tFALSE\t/\tFALSE\t0\th\t1\n"
            ".example.com\tTRUE\t/\tFALSE\t4102444800\td\t2\n");
}

TEST(CookieFile, OnlyItsOwnerMayReadIt) {
  fixtures::TempDirectory directory;
  const std::string jar = directory.path() + "/cookies.txt";
  // Even when the file it replaces was readable by all.
  writeText(jar, "");
  chmod(jar.c_str(), 0644);
  HTTPCookieStorage storage;
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", "secret=1"}}, url("http://example.com/"));
  ASSERT_FALSE(storage.saveNetscapeFile(jar));
  struct stat info {};
  ASSERT_EQ(stat(jar.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CookieFile, LoadingSkipsCommentsMalformedAndExpiredLines) {
  fixtures::TempDirectory directory;
  const std::string jar = directory.path() + "/cookies.txt";
  writeText(jar,
            "# Netscape HTTP Cookie File\r\n"
            "\n"
            "# a comment\tFALSE\t/\tFALSE\t0\tc\t1\n"
            "example.com\tFALSE\t/\tFALSE\t0\tok\t1\r\n"
            "example.com\tFALSE\t/\tFALSE\t1\told\t1\n"
            "example.com\tFALSE\t/\tFALSE\tsoon\tbad\t1\n"
            "example.com\tFALSE\tnoslash\tFALSE\t0\tbad\t1\n"
            "example.com\tFALSE\t/\tFALSE\t0\tshort\n"
            "#HttpOnly_.example.com\tTRUE\t/\tTRUE\t0\tflag\t2\n");
  HTTPCookieStorage storage;
  ASSERT_FALSE(storage.loadNetscapeFile(jar));
  const auto cookies = storage.cookies();
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].name, "ok");
  EXPECT_EQ(cookies[1].name, "flag");
  EXPECT_TRUE(cookies[1].httpOnly);
  EXPECT_TRUE(cookies[1].secure);
  EXPECT_FALSE(cookies[1].hostOnly);
}

TEST(CookieFile, AMissingFileIsAnEmptyJarAnUnreadableOneAnError) {
  fixtures::TempDirectory directory;
  HTTPCookieStorage storage;
  EXPECT_FALSE(storage.loadNetscapeFile(directory.path() + "/none.txt"));
  EXPECT_TRUE(storage.cookies().empty());
  // A directory cannot be read as a file.
  const auto error = storage.loadNetscapeFile(directory.path());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
}

TEST(CookieFile, SavingIntoAMissingFolderFailsAndLeavesNothing) {
  fixtures::TempDirectory directory;
  HTTPCookieStorage storage;
  const auto error = storage.saveNetscapeFile(directory.path() + "/no/such/folder/cookies.txt");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CocoaError::fileNoSuchFile);
  EXPECT_NE(error->description().find("cookies.txt"), std::string::npos);
}

TEST(CookieStorageOperations, SetDeleteAndListByURL) {
  HTTPCookieStorage storage;
  HTTPCookie cookie;
  cookie.name = "a";
  cookie.value = "1";
  cookie.domain = "example.com";
  cookie.hostOnly = false;
  storage.setCookie(cookie);
  EXPECT_EQ(storage.cookiesForURL(url("http://www.example.com/")).size(), 1u);
  EXPECT_TRUE(storage.cookiesForURL(url("http://example.org/")).empty());
  storage.deleteCookie(cookie);
  EXPECT_TRUE(storage.cookies().empty());
  storage.setCookie(cookie);
  storage.removeAll();
  EXPECT_TRUE(storage.cookies().empty());
}

TEST(CookieStorageOperations, SharedIsOneStoreForTheProcess) {
  EXPECT_EQ(HTTPCookieStorage::shared().get(), HTTPCookieStorage::shared().get());
  EXPECT_NE(HTTPCookieStorage::shared(), nullptr);
}

}  // namespace
}  // namespace ostrel::net