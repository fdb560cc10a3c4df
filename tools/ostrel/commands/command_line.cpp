#include "commands/command_line.h"

#include <CLI/CLI.hpp>

#include <sstream>

#include <ostrel/net/library_versions.h>
#include "commands/exit_status.h"

namespace ostrel {
namespace {

// Plain values the options are parsed into; optional ones are taken only when given.
struct TransferFields {
  std::string method, data, dataBinary, proxy;
  double connectTimeout = 0, receiveTimeout = 0;
  CLI::Option *dataOption = nullptr, *dataBinaryOption = nullptr, *proxyOption = nullptr,
              *connectOption = nullptr, *receiveOption = nullptr;
};

void addTransferOptions(CLI::App& command, TransferOptions& options, TransferFields& fields) {
  command.add_option("-X,--request", fields.method, "HTTP method (default GET, POST with a body)");
  command.add_option("-H,--header", options.headers, "request header 'Name: value' (repeatable)")
      ->allow_extra_args(false);
  fields.dataOption = command.add_option("-d,--data", fields.data, "request body text");
  fields.dataBinaryOption =
      command.add_option("--data-binary", fields.dataBinary, "request body: @FILE or text");
  fields.proxyOption =
      command.add_option("--proxy", fields.proxy, "HTTP proxy HOST[:PORT], for http and https");
  fields.connectOption = command.add_option("--connect-timeout", fields.connectTimeout,
                                            "longest wait for further data, in seconds");
  fields.receiveOption = command.add_option("--receive-timeout", fields.receiveTimeout,
                                            "longest time for the whole transfer, in seconds");
}

void takeTransferFields(const TransferFields& fields, TransferOptions& options) {
  options.method = fields.method;
  if (fields.dataOption->count())
    options.data = fields.data;
  if (fields.dataBinaryOption->count())
    options.dataBinary = fields.dataBinary;
  if (fields.proxyOption->count())
    options.proxy = fields.proxy;
  if (fields.connectOption->count())
    options.connectTimeout = fields.connectTimeout;
  if (fields.receiveOption->count())
    options.receiveTimeout = fields.receiveTimeout;
}

void addReportOptions(CLI::App& command, ReportOptions& report) {
  command.add_flag("-s,--silent", report.silent,
                   "no error line, progress bar or diagnostic lines; the exit code tells");
  command.add_flag("-v,--verbose", report.verbose,
                   "the request and response heads and every event on standard error");
}

std::string versionText() {
  const auto libraries = net::libraryVersions();
  return "ostrel " OSTREL_VERSION "\nlibcurl " + libraries.curl + "\n" + libraries.openssl;
}

void addTrustOption(CLI::App& command, std::vector<std::string>& files) {
  command
      .add_option("--cacert", files, "also trust the CA certificates of this PEM file (repeatable)")
      ->allow_extra_args(false)
      ->check(CLI::ExistingFile);
}

// --cookie-jar FILE, kept in `path` when given.
class CookieJarOption {
 public:
  explicit CookieJarOption(CLI::App& command)
      : option_(command.add_option("--cookie-jar", file_,
                                   "load cookies from FILE and save them back (Netscape format)")) {
  }
  void takeInto(std::optional<std::string>& path) const {
    if (option_->count())
      path = file_;
  }

 private:
  std::string file_;
  CLI::Option* option_;
};

std::string commandName(const CLI::App& app) {
  for (const auto* sub : app.get_subcommands())
    return "ostrel " + sub->get_name();
  return "ostrel";
}

}  // namespace

std::variant<CommandLine, Usage> parseCommandLine(int argc, const char* const* argv) {
  CLI::App app("ostrel: HTTP requests and downloads through the ostrel plugin", "ostrel");
  app.require_subcommand(1);
  app.set_version_flag("--version", versionText(),
                       "print the versions of ostrel, libcurl and OpenSSL");
  const std::string exitCodes =
      "Exit codes of get and download (curl's numbers where curl has the same class):\n" +
      exitCodeTable();
  app.footer(exitCodes);

  CommandLine line;
  GetCommand get;
  DownloadCommand download;
  ServeCommand serve;
  TransferFields getFields, downloadFields;
  std::string output;

  auto* demoApp =
      app.add_subcommand("demo", "run a tour of the plugin against a built-in loopback server");
  addTrustOption(*demoApp, line.caCertificates);

  auto* getApp = app.add_subcommand("get", "run a data request; the body goes to standard output");
  addTransferOptions(*getApp, get.transfer, getFields);
  addReportOptions(*getApp, get.report);
  getApp->footer(exitCodes);
  getApp->add_flag("-f,--fail", get.fail,
                   "a status of 400 or more fails (exit 22) and writes no body");
  auto* outputOption = getApp->add_option("-o,--output", output, "write the body to FILE");
  getApp->add_flag("-i,--include", get.includeHead, "write the status line and headers first");
  getApp->add_flag("--events", get.events, "write every event as a JSON line instead");
  getApp->add_option("URL", get.url, "the URL to request")->required();
  addTrustOption(*getApp, line.caCertificates);
  const CookieJarOption getJar(*getApp);

  auto* downloadApp = app.add_subcommand("download", "download URL to PATH");
  addTransferOptions(*downloadApp, download.transfer, downloadFields);
  addReportOptions(*downloadApp, download.report);
  downloadApp->footer(exitCodes);
  downloadApp->add_flag("-q,--quiet", download.quiet, "silence the plugin's diagnostic lines");
  downloadApp->add_option("URL", download.url, "the URL to download")->required();
  downloadApp->add_option("PATH", download.path, "where to put the file")->required();
  addTrustOption(*downloadApp, line.caCertificates);
  const CookieJarOption downloadJar(*downloadApp);
  downloadApp->add_flag("-C,--continue", download.continueDownload,
                        "go on from what an earlier run that failed left beside PATH");

  auto* serveApp = app.add_subcommand(
      "serve",
      "be the plugin's host for another program: its calls on standard input, replies "
      "and events on standard output (JSON lines, or frames with --binary)");
  serveApp->add_flag("--binary", serve.binary, "speak the engine's binary frames");
  addTrustOption(*serveApp, line.caCertificates);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    std::ostringstream out, err;
    app.exit(help, out, err);
    return Usage{0, out.str()};
  } catch (const CLI::CallForVersion&) {
    return Usage{0, versionText() + "\n"};
  } catch (const CLI::ParseError& error) {
    const std::string name = commandName(app);
    return Usage{exit_code::usage, name + ": " + error.what() + " (see '" + name + " --help')\n"};
  }

  if (demoApp->parsed()) {
    line.command = DemoCommand{};
  } else if (getApp->parsed()) {
    takeTransferFields(getFields, get.transfer);
    if (outputOption->count())
      get.output = output;
    getJar.takeInto(get.cookieJar);
    line.command = std::move(get);
  } else if (downloadApp->parsed()) {
    takeTransferFields(downloadFields, download.transfer);
    downloadJar.takeInto(download.cookieJar);
    line.command = std::move(download);
  } else {
    line.command = serve;
  }
  return line;
}

}  // namespace ostrel
