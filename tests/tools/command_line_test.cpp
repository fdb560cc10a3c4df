#include "commands/command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <ostrel/testserver/temp_directory.h>
#include "commands/request_arguments.h"

namespace ostrel {
namespace {

using host::EncodableMap;
using host::EncodableValue;

std::variant<CommandLine, Usage> parse(std::vector<const char*> words) {
  words.insert(words.begin(), "ostrel");
  return parseCommandLine(static_cast<int>(words.size()), words.data());
}

TEST(CommandLine, GetTakesTheSharedTransferOptions) {
  auto parsed = parse({"get", "-X", "put", "-H", "A: 1", "-H", "a: 2", "-d", "x", "--proxy",
                       "127.0.0.1:3128", "--connect-timeout", "0.5", "--receive-timeout", "30",
                       "-i", "-o", "out.bin", "http://127.0.0.1/"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << std::get<Usage>(parsed).text;
  const auto& get = std::get<GetCommand>(std::get<CommandLine>(parsed).command);
  EXPECT_EQ(get.url, "http://127.0.0.1/");
  EXPECT_EQ(get.output, "out.bin");
  EXPECT_TRUE(get.includeHead);
  EXPECT_FALSE(get.events);
  EXPECT_EQ(get.transfer.method, "put");
  EXPECT_EQ(get.transfer.headers, (std::vector<std::string>{"A: 1", "a: 2"}));
  EXPECT_EQ(get.transfer.data, "x");
  EXPECT_EQ(get.transfer.proxy, "127.0.0.1:3128");
  EXPECT_EQ(get.transfer.connectTimeout, 0.5);
  EXPECT_EQ(get.transfer.receiveTimeout, 30.0);
  EXPECT_FALSE(get.transfer.dataBinary);
}

TEST(CommandLine, GetTakesCurlsCommonOptions) {
  auto parsed = parse({"get", "-L", "--compressed", "-k", "-I", "-O", "-u", "a:b", "--json", "{}",
                       "--retry", "3", "--retry-delay", "0.5", "-w", "%{http_code}", "-v",
                       "--show-credentials", "http://127.0.0.1/x"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << std::get<Usage>(parsed).text;
  const auto& line = std::get<CommandLine>(parsed);
  EXPECT_TRUE(line.insecure);
  const auto& get = std::get<GetCommand>(line.command);
  EXPECT_TRUE(get.headOnly);
  EXPECT_TRUE(get.includeHead);
  EXPECT_EQ(get.transfer.method, "HEAD");
  EXPECT_TRUE(get.remoteName);
  EXPECT_EQ(get.transfer.user, "a:b");
  EXPECT_EQ(get.transfer.json, "{}");
  EXPECT_EQ(get.retry.count, 3);
  EXPECT_EQ(get.retry.delay, 0.5);
  EXPECT_EQ(get.writeOut, "%{http_code}");
  EXPECT_TRUE(get.report.verbose);
  EXPECT_TRUE(get.report.showCredentials);

  // -X wins over -I's HEAD; a delay of 0 is curl's: the default backoff.
  auto explicitMethod = parse({"get", "-I", "-X", "GET", "--retry-delay", "0", "http://h/"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(explicitMethod));
  const auto& other = std::get<GetCommand>(std::get<CommandLine>(explicitMethod).command);
  EXPECT_EQ(other.transfer.method, "GET");
  EXPECT_FALSE(other.retry.delay);
  EXPECT_FALSE(std::get<CommandLine>(explicitMethod).insecure);
}

TEST(CommandLine, DownloadAndServe) {
  auto download = parse({"download", "-q", "http://h/f", "/tmp/f"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(download));
  const auto& command = std::get<DownloadCommand>(std::get<CommandLine>(download).command);
  EXPECT_EQ(command.path, "/tmp/f");
  EXPECT_TRUE(command.quiet);
  EXPECT_FALSE(command.transfer.connectTimeout);
  EXPECT_FALSE(command.transfer.receiveTimeout);
  for (const char* option : {"-m", "--max-time"}) {
    auto limited = parse({"download", option, "7.5", "http://h/f", "/tmp/f"});
    ASSERT_TRUE(std::holds_alternative<CommandLine>(limited)) << option;
    EXPECT_EQ(
        std::get<DownloadCommand>(std::get<CommandLine>(limited).command).transfer.receiveTimeout,
        7.5);
  }

  auto serve = parse({"serve", "--binary"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(serve));
  EXPECT_TRUE(std::get<ServeCommand>(std::get<CommandLine>(serve).command).binary);
  EXPECT_FALSE(std::get<ServeCommand>(std::get<CommandLine>(serve).command).stateDir);
  auto kept = parse({"serve", "--state-dir", "/tmp/state"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(kept));
  EXPECT_EQ(std::get<ServeCommand>(std::get<CommandLine>(kept).command).stateDir, "/tmp/state");
  // The state directory is a JSON lines feature.
  auto both = parse({"serve", "--binary", "--state-dir", "/tmp/state"});
  ASSERT_TRUE(std::holds_alternative<Usage>(both));
  EXPECT_EQ(std::get<Usage>(both).exitCode, 2);
}

TEST(CommandLine, BadUsageIsExitTwoWithAOneLineHint) {
  const std::vector<std::vector<const char*>> cases = {
      {},
      {"fetch"},
      {"get"},
      {"get", "--bogus", "http://h/"},
      {"get", "--connect-timeout", "soon", "http://h/"},
      {"download", "http://h/"},
      {"serve", "extra"},
      {"get", "--cacert", "/nonexistent/ca.pem", "http://h/"},
      {"get", "-w"},
      {"get", "--retry", "-1", "http://h/"},
      {"get", "-w", "FMT", "--trace", "x", "http://h/"},
  };
  for (const auto& words : cases) {
    auto parsed = parse(words);
    ASSERT_TRUE(std::holds_alternative<Usage>(parsed)) << (words.empty() ? "" : words[0]);
    const auto& usage = std::get<Usage>(parsed);
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(std::count(usage.text.begin(), usage.text.end(), '\n'), 1) << usage.text;
    EXPECT_NE(usage.text.find("--help"), std::string::npos) << usage.text;
  }
}

TEST(CommandLine, HelpOnEveryCommandIsExitZero) {
  for (const char* command : {"demo", "get", "download", "serve"}) {
    auto parsed = parse({command, "--help"});
    ASSERT_TRUE(std::holds_alternative<Usage>(parsed)) << command;
    EXPECT_EQ(std::get<Usage>(parsed).exitCode, 0);
    EXPECT_NE(std::get<Usage>(parsed).text.find(command), std::string::npos);
  }
}

TEST(RequestArguments, BuildsTheRequestCall) {
  fixtures::TempDirectory directory;
  TransferOptions options;
  options.headers = {"Accept: a", "X-Two:  b", "Accept: c"};
  options.dataBinary = "@" + directory.write("body", std::string("\0\1\2", 3));
  options.proxy = "proxy.local";
  options.receiveTimeout = 2.5;
  auto built = buildRequestArguments(options, "k", "http://h/", std::string("/tmp/save"));
  ASSERT_TRUE(std::holds_alternative<EncodableMap>(built)) << std::get<std::string>(built);
  const EncodableMap expected{
      {"key", "k"},
      {"url", "http://h/"},
      {"method", "POST"},
      {"headers", EncodableMap{{"Accept", "a,c"}, {"X-Two", "b"}}},
      {"body", std::vector<uint8_t>{0, 1, 2}},
      {"proxyHost", "proxy.local"},
      {"receiveTimeout", 2.5},
      {"savePath", "/tmp/save"},
  };
  EXPECT_EQ(std::get<EncodableMap>(built), expected);

  // Without -m or --receive-timeout the whole transfer has no limit.
  auto plain = buildRequestArguments(TransferOptions{}, "k", "u", std::nullopt);
  EXPECT_EQ(std::get<EncodableMap>(plain),
            (EncodableMap{{"key", "k"},
                          {"url", "u"},
                          {"method", "GET"},
                          {"receiveTimeout", std::numeric_limits<double>::infinity()}}));
}

TEST(RequestArguments, JsonAndUserAddTheirFieldsUnlessHeadersNameThem) {
  TransferOptions options;
  options.json = R"({"a":1})";
  options.user = "dora:se:cret";
  auto built = buildRequestArguments(options, "k", "u", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<EncodableMap>(built)) << std::get<std::string>(built);
  const EncodableMap expected{
      {"key", "k"},
      {"url", "u"},
      {"method", "POST"},
      {"headers", EncodableMap{{"Accept", "application/json"},
                               {"Authorization", "Basic ZG9yYTpzZTpjcmV0"},
                               {"Content-Type", "application/json"}}},
      {"body", std::vector<uint8_t>{'{', '"', 'a', '"', ':', '1', '}'}},
      {"receiveTimeout", std::numeric_limits<double>::infinity()},
  };
  EXPECT_EQ(std::get<EncodableMap>(built), expected);

  options.headers = {"accept: text/plain", "AUTHORIZATION: Bearer t"};
  auto named = buildRequestArguments(options, "k", "u", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<EncodableMap>(named));
  EXPECT_EQ(std::get<EncodableMap>(named).at(EncodableValue("headers")),
            EncodableValue(EncodableMap{{"accept", "text/plain"},
                                        {"AUTHORIZATION", "Bearer t"},
                                        {"Content-Type", "application/json"}}));
}

TEST(RequestArguments, SaysWhyOptionsCannotMakeARequest) {
  TransferOptions badHeader;
  badHeader.headers = {"no colon"};
  TransferOptions badProxy;
  badProxy.proxy = "h:99999";
  TransferOptions missingFile;
  missingFile.dataBinary = "@/nonexistent/body";
  TransferOptions twoBodies;
  twoBodies.data = "a";
  twoBodies.dataBinary = "b";
  TransferOptions dataAndJson;
  dataAndJson.data = "a";
  dataAndJson.json = "{}";
  TransferOptions noPassword;
  noPassword.user = "dora";
  for (const auto& options :
       {badHeader, badProxy, missingFile, twoBodies, dataAndJson, noPassword}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(
        buildRequestArguments(options, "k", "u", std::nullopt)));
  }
}

TEST(RequestArguments, ParsesProxyAddresses) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
    std::optional<int64_t> port;
    std::optional<std::string> credentials = std::nullopt;
  };
  const Case cases[] = {
      {"127.0.0.1:3128", "127.0.0.1", 3128},
      {"proxy", "proxy", std::nullopt},
      {"[::1]:8080", "::1", 8080},
      {"[::1]", "::1", std::nullopt},
      {"h:0", std::nullopt, std::nullopt},
      {"h:", std::nullopt, std::nullopt},
      {":80", std::nullopt, std::nullopt},
      {"h:8o", std::nullopt, std::nullopt},
      {"http://127.0.0.1:1", "127.0.0.1", 1},
      {"HTTP://proxy/", "proxy", std::nullopt},
      {"http://user:pass@proxy:3128", "proxy", 3128, "user:pass"},
      {"user:p%40ss@[::1]:3128", "::1", 3128, "user:p%40ss"},
      {"http://user:p@ss@proxy", "proxy", std::nullopt, "user:p@ss"},
      {"https://proxy:443", std::nullopt, std::nullopt},
      {"socks5://proxy:1080", std::nullopt, std::nullopt},
      {"http://user:pass@", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parseProxy(c.text);
    ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.text;
    if (!parsed)
      continue;
    EXPECT_EQ(parsed->host, *c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->credentials, c.credentials) << c.text;
  }
}

// The plugin gets the credentials in front of the host, where the platform reads them off; a
// proxy that cannot be used is named without them.
TEST(RequestArguments, ProxyCredentialsGoWithTheHostAndAreNeverShown) {
  TransferOptions options;
  options.proxy = "http://user:secret@127.0.0.1:3128";
  auto built = buildRequestArguments(options, "k", "u", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<EncodableMap>(built)) << std::get<std::string>(built);
  const auto& arguments = std::get<EncodableMap>(built);
  EXPECT_EQ(arguments.at(EncodableValue("proxyHost")), EncodableValue("user:secret@127.0.0.1"));
  EXPECT_EQ(arguments.at(EncodableValue("proxyPort")), EncodableValue(int64_t{3128}));

  options.proxy = "http://user:secret@127.0.0.1:99999";
  auto refused = buildRequestArguments(options, "k", "u", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused),
            "not a proxy (want [http://][USER:PASSWORD@]HOST[:PORT]): "
            "http://***@127.0.0.1:99999");
}

TEST(RequestArguments, ParsesHeaderLines) {
  EXPECT_EQ(parseHeaderLine("Name:  value: with colon"),
            (std::pair<std::string, std::string>{"Name", "value: with colon"}));
  EXPECT_EQ(parseHeaderLine("Empty:"), (std::pair<std::string, std::string>{"Empty", ""}));
  EXPECT_FALSE(parseHeaderLine(": v"));
  EXPECT_FALSE(parseHeaderLine("Two words: v"));
}

}  // namespace
}  // namespace ostrel
