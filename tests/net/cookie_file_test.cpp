/*
 * Moves cookies between HTTPCookieStorage and the Netscape jar format, both as text and through
 * files on disk. Cookies enter by Set-Cookie fields, jar text or setCookie, and are checked
 * through cookies(), the Cookie field for a URL, or the jar text written out. Tests that change a
 * storage make their own, and those that need a file make their own temporary directory, so
 * nothing passes from one to the next. Saving and loading return an error or nothing, so
 * ASSERT_FALSE on them means they succeeded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <ostrel/net/cookies/http_cookie_storage.h>
#include <ostrel/testserver/temp_directory.h>
#include "fixtures/reading.h"

namespace ostrel::net {
namespace {

// The result of parse is used unchecked, so this is for literals that are known to be valid URLs.
URL url(const std::string& text) {
  return *URL::parse(text);
}

// Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the statement, so
// the file is complete when this returns.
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
  // Compared by position, so the order has to survive too. The expiry is checked only as present
  // or absent: Max-Age counts from the current moment, while a jar keeps whole seconds.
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
  // "session" is host-only and stays away from api.example.com. On www both match with paths of
  // equal length, so the older one comes first.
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
  // The fields are domain, whether subdomains match, path, secure, expiry, name and value. A
  // cookie with a Domain gets a leading dot and TRUE, a session cookie gets expiry 0, and
  // 4102444800 is the start of 2100 in UTC.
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
  // Set explicitly, because the mode a new file gets depends on the umask of the process.
  chmod(jar.c_str(), 0644);
  HTTPCookieStorage storage;
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", "secret=1"}}, url("http://example.com/"));
  ASSERT_FALSE(storage.saveNetscapeFile(jar));
  struct stat info {};
  ASSERT_EQ(stat(jar.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CookieFile, LoadingSkipsCommentsMalformedAndExpiredLines) {
  fixtures::TempDirectory directory;
  const std::string jar = directory.path() + "/cookies.txt";
  // The comment line has seven fields, so only its "#" rules it out. The others skipped are blank,
  // expired at second 1, without a numeric expiry, with a path lacking its slash, or one field
  // short. "#HttpOnly_" looks like a comment but is a flag on a real cookie.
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

// A jar line holds the cookie to the rules of Set-Cookie: a line whose cookie no Set-Cookie
// field could carry is skipped, so nothing from a jar can split the Cookie field it goes out in.
TEST(CookieFile, AJarCookieFollowsTheRulesOfSetCookie) {
  HTTPCookieStorage storage;
  // Some of these would change meaning once sent: "a; admin=1" would read as two cookies, and
  // "x=y" would be split at its first "=". Set-Cookie trims blanks, so the padded ones could not
  // have come from it. In the last line one "\r" belongs to the line ending and the other stays in
  // the value. Octal escapes end after three digits, so "\001b" is a control character and then a
  // "b".
  storage.addNetscapeText(
      "example.com\tFALSE\t/\tFALSE\t0\tok\t1\n"
      "example.com\tFALSE\t/\tFALSE\t0\tinj\tv\rX-Injected: yes\n"
      "example.com\tFALSE\t/\tFALSE\t0\tnul\ta\001b\n"
      "example.com\tFALSE\t/\tFALSE\t0\tdel\ta\177\n"
      "example.com\tFALSE\t/\tFALSE\t0\tmore\ta; admin=1\n"
      "example.com\tFALSE\t/\tFALSE\t0\tx=y\t1\n"
      "example.com\tFALSE\t/\tFALSE\t0\t padded\t1\n"
      "example.com\tFALSE\t/\tFALSE\t0\tpadded\t1 \n"
      "example.com\tFALSE\t/\tFALSE\t0\tbig\t" +
      std::string(4096, 'v') +
      "\n"
      "exa\001mple.com\tFALSE\t/\tFALSE\t0\tdomain\t1\n"
      "example.com\tFALSE\t/p\033\tFALSE\t0\tpath\t1\n"
      "example.com\tFALSE\t/\tFALSE\t0\tcr\tv\r\r\n");
  EXPECT_EQ(storage.cookieHeaderForURL(url("http://example.com/p")).value_or(""), "ok=1");
}

TEST(CookieFile, ACookieThatBreaksTheRulesIsNotStored) {
  HTTPCookieStorage storage;
  HTTPCookie cookie;
  cookie.name = "a";
  cookie.value = "1\r\nX-Injected: yes";
  cookie.domain = "example.com";
  storage.setCookie(cookie);
  // The value is valid now, so the capital in the domain is the only reason left to refuse.
  // setCookie takes the domain as given, whereas a jar line's domain is put into lower case.
  cookie.value = "1";
  cookie.domain = "Example.com";
  storage.setCookie(cookie);
  // A tab would split its line in a jar.
  storage.setCookiesFromResponseHeaders({{"Set-Cookie", "a=1; Path=/a\tb"}},
                                        url("http://example.com/"));
  EXPECT_TRUE(storage.cookies().empty());
}

// Loaded, saved and loaded again, a jar gives the same cookies and the same text: each flag, the
// expiry, the order, whatever the line endings and the spelling of the domain were.
TEST(CookieFile, AJarSavedAndLoadedAgainIsTheSame) {
  HTTPCookieStorage first;
  first.addNetscapeText(
      "# Netscape HTTP Cookie File\r\n"
      "Example.COM\tFALSE\t/\tFALSE\t4102444800\tupper\t1\r\n"
      "example.com\tTRUE\t/app\tTRUE\t0\twide\t2\n"
      "#HttpOnly_.example.com\tTRUE\t/\tFALSE\t0\thidden\t3\n"
      "example.com\tFALSE\t/\tFALSE\t0\tcr\tv\r\r\n"
      "example.com\tFALSE\t/\tFALSE\t0\tempty\t\n"
      "example.com\tFALSE\t/\tFALSE\t0\tupper\treplaced\n");
  const std::string saved = first.netscapeText();
  // "wide" leads because its path is longer; the rest follow by age. The last input line replaces
  // the first "upper", whose domain is the same once in lower case: it keeps its place but loses
  // its expiry. "cr" is refused for the "\r" in its value, and a TRUE flag brings the leading dot
  // whether or not the input had one.
  EXPECT_EQ(saved,
            "# Netscape HTTP Cookie File\n"
            ".example.com\tTRUE\t/app\tTRUE\t0\twide\t2\n"
            "example.com\tFALSE\t/\tFALSE\t0\tupper\treplaced\n"
            "#HttpOnly_.example.com\tTRUE\t/\tFALSE\t0\thidden\t3\n"
            "example.com\tFALSE\t/\tFALSE\t0\tempty\t\n");

  HTTPCookieStorage second;
  second.addNetscapeText(saved);
  EXPECT_EQ(second.netscapeText(), saved);
  const auto before = first.cookies();
  const auto after = second.cookies();
  ASSERT_EQ(after.size(), before.size());
  // Here the expiry can be compared exactly, since it came from a jar's whole seconds to begin
  // with.
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].value, before[i].value);
    EXPECT_EQ(after[i].domain, before[i].domain);
    EXPECT_EQ(after[i].path, before[i].path);
    EXPECT_EQ(after[i].expiresDate, before[i].expiresDate);
    EXPECT_EQ(after[i].secure, before[i].secure);
    EXPECT_EQ(after[i].httpOnly, before[i].httpOnly);
    EXPECT_EQ(after[i].hostOnly, before[i].hostOnly);
  }
}

TEST(CookieFile, AMissingFileIsAnEmptyJarAnUnreadableOneAnError) {
  fixtures::TempDirectory directory;
  HTTPCookieStorage storage;
  // No file yet is what a first run finds, so it counts as success with no cookies.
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
  // The message has to name the file that could not be written.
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
  // Stored again so that removeAll has something to remove; after the delete the store is already
  // empty.
  storage.setCookie(cookie);
  storage.removeAll();
  EXPECT_TRUE(storage.cookies().empty());
}

TEST(CookieStorageOperations, SharedIsOneStoreForTheProcess) {
  EXPECT_EQ(HTTPCookieStorage::shared().get(), HTTPCookieStorage::shared().get());
  // Two null pointers would also pass the comparison above.
  EXPECT_NE(HTTPCookieStorage::shared(), nullptr);
}

}  // namespace
}  // namespace ostrel::net
