/*
 * Turns argv into either a CommandLine holding the one chosen command, or a Usage holding an exit
 * code and the text to print. Options are registered on a CLI11 parser with references to local
 * variables, which the parse fills in. Only after a successful parse are the values that need an
 * "was it given" test copied into the command's optional fields, and the command is moved or
 * copied into the result. Help, version and bad usage leave the parser as exceptions and all
 * become a Usage here.
 */
#include "commands/command_line.h"

#include <CLI/CLI.hpp>

#include <sstream>

#include <ostrel/net/library_versions.h>
#include "commands/exit_status.h"

namespace ostrel {
namespace {

// Plain values the options are parsed into; optional ones are taken only when given.
struct TransferFields {
  std::string method, data, dataBinary, json, user, proxy;
  double connectTimeout = 0, receiveTimeout = 0, retryDelay = 0;
  // Set by addTransferOptions() and addRetryOptions(), and owned by the CLI::App. The take
  // functions use them without a null check, so both add functions have to run on a command first.
  // Their count() tells `-d ''` (a body that is empty) from no -d at all, which the string alone
  // cannot.
  CLI::Option *dataOption = nullptr, *dataBinaryOption = nullptr, *jsonOption = nullptr,
              *userOption = nullptr, *proxyOption = nullptr, *connectOption = nullptr,
              *receiveOption = nullptr, *retryDelayOption = nullptr;
};

void addTransferOptions(CLI::App& command, TransferOptions& options, TransferFields& fields) {
  command.add_option("-X,--request", fields.method, "HTTP method (default GET, POST with a body)");
  // An option bound to a vector would otherwise go on taking arguments: in `-H 'A: b' URL` the URL
  // would become a second header. Each header needs its own -H.
  command.add_option("-H,--header", options.headers, "request header 'Name: value' (repeatable)")
      ->allow_extra_args(false);
  fields.dataOption = command.add_option("-d,--data", fields.data, "request body text");
  fields.dataBinaryOption = command.add_option("--data-binary", fields.dataBinary,
                                               "request body: @FILE, @- (standard input) or text");
  fields.jsonOption = command.add_option(
      "--json", fields.json,
      "JSON request body (@FILE, @- or text), sent with Content-Type and Accept application/json");
  fields.userOption = command.add_option("-u,--user", fields.user,
                                         "USER:PASSWORD for Basic authentication (never printed)");
  fields.proxyOption =
      command.add_option("--proxy", fields.proxy,
                         "HTTP proxy [http://][USER:PASSWORD@]HOST[:PORT], for http and https");
  fields.connectOption = command.add_option("--connect-timeout", fields.connectTimeout,
                                            "longest wait for further data, in seconds");
  fields.receiveOption =
      command.add_option("-m,--max-time,--receive-timeout", fields.receiveTimeout,
                         "longest time for the whole transfer, in seconds (default: no limit)");
  // No variable is bound to this flag or the next, so giving them changes nothing; they are there
  // so that command lines written for curl still parse.
  command.add_flag("-L,--location")
      ->description("accepted for curl's sake: redirects are always followed (at most 16)");
  command.add_flag("--compressed")
      ->description("accepted for curl's sake: bodies are always decoded");
}

void addRetryOptions(CLI::App& command, RetryOptions& retry, TransferFields& fields) {
  // A negative count fails the check during the parse and ends as a usage error, before any
  // request is made.
  command
      .add_option("--retry", retry.count,
                  "run again up to N times after a timeout or HTTP 408, 429, 500, 502, 503, 504")
      ->check(CLI::NonNegativeNumber);
  fields.retryDelayOption = command
                                .add_option("--retry-delay", fields.retryDelay,
                                            "seconds between tries (default 1, doubling each time)")
                                ->check(CLI::NonNegativeNumber);
}

void takeRetryFields(const TransferFields& fields, RetryOptions& retry) {
  // `--retry-delay 0` passes the check above but is treated as if it had not been given:
  // retry.delay keeps the value it had.
  if (fields.retryDelayOption->count() && fields.retryDelay > 0)
    retry.delay = fields.retryDelay;
}

void takeTransferFields(const TransferFields& fields, TransferOptions& options) {
  // Copied without a count() test: an empty method means that none was given, and
  // parseCommandLine() relies on that for -I. The headers are missing here because the parser
  // writes them straight into the options.
  options.method = fields.method;
  if (fields.dataOption->count())
    options.data = fields.data;
  if (fields.dataBinaryOption->count())
    options.dataBinary = fields.dataBinary;
  if (fields.jsonOption->count())
    options.json = fields.json;
  if (fields.userOption->count())
    options.user = fields.user;
  if (fields.proxyOption->count())
    options.proxy = fields.proxy;
  // A given 0 is passed on as a 0, unlike the retry delay, so whoever reads the options can tell
  // it from a timeout that was not given.
  if (fields.connectOption->count())
    options.connectTimeout = fields.connectTimeout;
  if (fields.receiveOption->count())
    options.receiveTimeout = fields.receiveTimeout;
}

void addReportOptions(CLI::App& command, ReportOptions& report) {
  command.add_flag("-s,--silent", report.silent,
                   "no error line, progress bar or diagnostic lines; the exit code tells");
  command.add_flag(
      "-v,--verbose", report.verbose,
      "the heads as they went out and came in, and every event, on standard error; "
      "the values of Authorization, Proxy-Authorization, Cookie and Set-Cookie are hidden");
  command.add_flag("--show-credentials", report.showCredentials, "with -v, show those values too");
}

void addInsecureOption(CLI::App& command, bool& insecure) {
  command.add_flag("-k,--insecure", insecure,
                   "DISABLES certificate verification for this run: any server certificate is "
                   "trusted, whoever presents it");
}

std::string versionText() {
  const auto libraries = net::libraryVersions();
  // OSTREL_VERSION has to be a string literal, since it is joined to its neighbours at compile
  // time.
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
  // The option keeps a reference to file_, which the parse fills, so the object has to stay in
  // place and alive until the parse is over.
  explicit CookieJarOption(CLI::App& command)
      : option_(command.add_option("--cookie-jar", file_,
                                   "load cookies from FILE and save them back (Netscape format)")) {
  }
  void takeInto(std::optional<std::string>& path) const {
    if (option_->count())
      path = file_;
  }

 private:
  // Declared before option_, because members are built in this order and option_'s initializer
  // hands out a reference to this one.
  std::string file_;
  CLI::Option* option_;
};

std::string commandName(const CLI::App& app) {
  // After a parse this list holds the subcommands that were met, so the loop returns at the first:
  // "ostrel get" for a bad `get` line, plain "ostrel" when the error came before any subcommand.
  for (const auto* sub : app.get_subcommands())
    return "ostrel " + sub->get_name();
  return "ostrel";
}

// The argument a command did not expect: the first that looks like an option, since that is
// what the user mistyped (`-w FMT URL` leaves "-w" and "URL" over, and "URL" is not the fault).
std::string unexpectedArgument(const CLI::App& app) {
  const CLI::App* command = &app;
  // Leftovers are kept by the command that met them, so look in the subcommand when there is one.
  for (const auto* sub : app.get_subcommands())
    command = sub;
  const std::vector<std::string> left = command->remaining();
  for (const auto& argument : left) {
    // A lone "-" is skipped, as it commonly means a standard stream. The cut at '=' turns
    // `--colour=red` into "--colour", keeping the value out of the message; without a '=' the
    // whole argument is kept.
    if (argument.size() > 1 && argument[0] == '-')
      return "unknown option " + argument.substr(0, argument.find('='));
  }
  return left.empty() ? "unexpected arguments" : "unexpected argument " + left.front();
}

std::string serveExitCodes() {
  return "Exit codes of serve:\n"
         "    0  the input ended and every request has ended\n"
         "    1  (--binary) a malformed frame, or input that ends inside one;\n"
         "       (--state-dir) DIR is held by another running host or cannot be used\n"
         "    2  bad usage\n"
         "  130  interrupted by Ctrl-C (the running requests were cancelled)\n";
}

}  // namespace

std::variant<CommandLine, Usage> parseCommandLine(int argc, const char* const* argv) {
  CLI::App app("ostrel: HTTP requests and downloads through the ostrel plugin", "ostrel");
  // Exactly one subcommand: a line with none is a parse error, and the last branch after the parse
  // depends on it.
  app.require_subcommand(1);
  app.set_version_flag("--version", versionText(),
                       "print the versions of ostrel, libcurl and OpenSSL");
  const std::string exitCodes =
      "Exit codes of get and download (curl's numbers where curl has the same class):\n" +
      exitCodeTable();
  app.footer(exitCodes + "\n" + serveExitCodes());

  // Everything the options write into is declared here, ahead of the registrations, and has to
  // live until the parse is done. All the commands get filled from their own options, but only the
  // chosen one goes into `line`.
  CommandLine line;
  GetCommand get;
  DownloadCommand download;
  ServeCommand serve;
  // One set for each command, since the Option pointers inside belong to that command's own
  // options.
  TransferFields getFields, downloadFields;
  std::string output;

  auto* demoApp =
      app.add_subcommand("demo", "run a tour of the plugin against a built-in loopback server");
  // The subcommands share this one list, and `insecure` below too: they are settings of the whole
  // run, not of a command.
  addTrustOption(*demoApp, line.caCertificates);

  auto* getApp = app.add_subcommand("get", "run a data request; the body goes to standard output");
  addTransferOptions(*getApp, get.transfer, getFields);
  addRetryOptions(*getApp, get.retry, getFields);
  addReportOptions(*getApp, get.report);
  addInsecureOption(*getApp, line.insecure);
  getApp->footer(exitCodes);
  getApp->add_flag("-f,--fail", get.fail,
                   "a status of 400 or more fails (exit 22) and writes no body");
  auto* outputOption =
      getApp->add_option("-o,--output", output, "write the body to FILE (-: standard output)");
  getApp->add_flag("-O,--remote-name", get.remoteName,
                   "write the body to a file named after the URL's last path segment");
  getApp->add_flag("-i,--include", get.includeHead, "write the status line and headers first");
  getApp->add_flag("-I,--head", get.headOnly, "send HEAD and write the response's head");
  std::string writeOut;
  auto* writeOutOption = getApp->add_option(
      "-w,--write-out", writeOut,
      "write FORMAT to standard output at the end: %{http_code}, %{size_download}, "
      "%{time_total}, %{url_effective}, %{content_type}, %{exitcode} (see ostrel(1))");
  getApp->add_flag("--events", get.events, "write every event as a JSON line instead");
  getApp->add_option("URL", get.url, "the URL to request")->required();
  addTrustOption(*getApp, line.caCertificates);
  const CookieJarOption getJar(*getApp);

  auto* downloadApp = app.add_subcommand("download", "download URL to PATH");
  addTransferOptions(*downloadApp, download.transfer, downloadFields);
  addRetryOptions(*downloadApp, download.retry, downloadFields);
  addReportOptions(*downloadApp, download.report);
  addInsecureOption(*downloadApp, line.insecure);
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
  auto* binaryFlag =
      serveApp->add_flag("--binary", serve.binary, "speak the engine's binary frames");
  std::string stateDir;
  // Giving this together with --binary is a parse error, so serve is not asked to do both.
  serveApp
      ->add_option("--state-dir", stateDir,
                   "record every download in DIR and go on with those a killed host left")
      ->excludes(binaryFlag);
  serveApp->footer(serveExitCodes());
  addTrustOption(*serveApp, line.caCertificates);

  // The help, version and extras exceptions all derive from ParseError, so their handlers have to
  // stay ahead of the last one, which would otherwise report a request for help as bad usage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    std::ostringstream out, err;
    // Writes the help into a string instead of the real standard output, leaving the printing to
    // the caller. CLI11 picks the help of the subcommand that was asked.
    app.exit(help, out, err);
    return Usage{0, out.str()};
  } catch (const CLI::CallForVersion&) {
    return Usage{0, versionText() + "\n"};
  } catch (const CLI::ExtrasError&) {
    const std::string name = commandName(app);
    // For `ostrel get --colour=red URL` this reads "ostrel get: unknown option --colour (see
    // 'ostrel get --help')".
    return Usage{exit_code::usage,
                 name + ": " + unexpectedArgument(app) + " (see '" + name + " --help')\n"};
  } catch (const CLI::ParseError& error) {
    const std::string name = commandName(app);
    return Usage{exit_code::usage, name + ": " + error.what() + " (see '" + name + " --help')\n"};
  }

  if (demoApp->parsed()) {
    line.command = DemoCommand{};
  } else if (getApp->parsed()) {
    takeTransferFields(getFields, get.transfer);
    takeRetryFields(getFields, get.retry);
    if (outputOption->count())
      get.output = output;
    if (writeOutOption->count())
      get.writeOut = writeOut;
    // Has to follow takeTransferFields(), which overwrites the method. -I gives way to an explicit
    // -X: `-I -X GET` sends GET and still writes the head, while `-I` alone sends HEAD.
    if (get.headOnly) {
      get.includeHead = true;
      if (get.transfer.method.empty())
        get.transfer.method = "HEAD";
    }
    getJar.takeInto(get.cookieJar);
    line.command = std::move(get);
  } else if (downloadApp->parsed()) {
    takeTransferFields(downloadFields, download.transfer);
    takeRetryFields(downloadFields, download.retry);
    downloadJar.takeInto(download.cookieJar);
    line.command = std::move(download);
  } else {
    // Only serve is left here. An empty DIR counts as not given, so `--state-dir ''` leaves
    // serve.stateDir unset.
    if (!stateDir.empty())
      serve.stateDir = stateDir;
    line.command = serve;
  }
  return line;
}

}  // namespace ostrel
