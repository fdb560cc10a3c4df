/*
 * Runs five fixed requests through one request runner against two loopback fixture servers, and
 * checks each result against what the server or the plugin's protocol promises. A table of member
 * functions sets the order; each step builds an argument map, gathers events in a handler while
 * the run is under way, and returns a verdict with the text to print. Ctrl-C travels as an
 * exception from the shared request wrapper to the loop, which ends the tour. Other failures are
 * only collected, so that later steps still run.
 */
#include "commands/demo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <ostrel/foundation/error.h>
#include <ostrel/plugin/ChannelProtocol.h>
#include <ostrel/testserver/fixture_server.h>
#include "commands/request_runner.h"
#include "embedding/call_fields.h"
#include "terminal/diagnostics_capture.h"
#include "terminal/progress_bar.h"

namespace ostrel {

namespace protocol = plugin::protocol;

namespace {

using host::EncodableMap;
using Kind = RequestRunner::Outcome::Kind;

// 262144 bytes, which is four of the 65536-byte pieces that dataRequest() asks for in its URL.
constexpr std::size_t kDataBytes = 256 * 1024;
constexpr std::size_t kDownloadBytes = 48 * 1024 * 1024;
constexpr double kIdleTimeoutSeconds = 10;

// Thrown by runRequest() and caught in run(), so that no step needs a branch of its own for
// Ctrl-C.
struct Interrupted {};

// What one step found: whether the plugin behaved as it should, and what it did.
struct StepResult {
  bool ok = false;
  std::string summary;
};

// The arguments the steps have in common. `key` names the request for a later cancel, so
// cancelledRequest() has to use the same string in both places.
EncodableMap request(const std::string& key, const std::string& url) {
  return EncodableMap{{protocol::arg::kKey, key},
                      {protocol::arg::kURL, url},
                      {protocol::arg::kMethod, "GET"},
                      {protocol::arg::kConnectTimeout, kIdleTimeoutSeconds}};
}

// Whether an error text names the URL loading error `code` ("Code=-999").
bool namesCode(const std::string& errorText, long code) {
  // The space after the number keeps a shorter code from matching a longer one: -100 looks for
  // "Code=-100 " and does not match "Code=-1001 ". The search covers the whole text, so a code
  // inside an underlying error matches too.
  return errorText.find("Code=" + std::to_string(code) + " ") != std::string::npos;
}

// The steps of the tour; each runs one request through the plugin and checks what came back.
class Demo {
 public:
  Demo() : https_(fixtures::FixtureServer::Options{.tls = fixtures::Tls::leaf}) {}

  int run() {
    std::printf("ostrel demo: the plugin against loopback servers at %s and %s\n\n",
                http_.url("").c_str(), https_.url("").c_str());
    // The order here gives the printed step numbers. A new step needs only a row and a member
    // function with this signature.
    const std::vector<std::pair<const char*, StepResult (Demo::*)()>> steps = {
        {"a data request", &Demo::dataRequest},
        {"a download with progress", &Demo::download},
        {"a request cancelled midway", &Demo::cancelledRequest},
        {"a malformed URL", &Demo::malformedURL},
        {"an HTTPS server whose certificate is not trusted", &Demo::untrustedServer},
    };
    std::vector<std::string> failed;
    int number = 0;
    for (const auto& [title, step] : steps) {
      std::printf("%d. %s\n", ++number, title);
      // The title is flushed before the step starts, so that it shows while a slow request is
      // still running, even when standard output is a pipe.
      std::fflush(stdout);
      StepResult result;
      try {
        result = (this->*step)();
      } catch (const Interrupted&) {
        std::printf("\ninterrupted\n");
        // Leaves at once: the remaining steps are not run and the closing summary is not printed,
        // even if an earlier step failed.
        return 130;
      }
      std::printf("%s   %s\n\n", result.summary.c_str(), result.ok ? "ok" : "NOT AS IT SHOULD BE");
      if (!result.ok)
        failed.push_back(std::to_string(number) + " (" + title + ")");
    }
    if (failed.empty()) {
      std::printf("All %zu steps behaved as they should.\n", steps.size());
      return 0;
    }
    std::printf("Not as they should be: step");
    for (const auto& name : failed)
      std::printf(" %s", name.c_str());
    std::printf("\n");
    return 1;
  }

 private:
  // Steps send their requests through here rather than to the runner directly. An outcome that
  // comes back is completed, failed or refused, since an interrupted one leaves as an exception
  // that also unwinds the step's local objects.
  RequestRunner::Outcome runRequest(const EncodableMap& arguments,
                                    RequestRunner::EventHandler handler) {
    auto outcome = runner_.run(arguments, std::move(handler), {.interruptible = true});
    if (outcome.kind == Kind::interrupted)
      throw Interrupted{};
    return outcome;
  }

  StepResult dataRequest() {
    const std::string url = http_.url("/chunked/" + std::to_string(kDataBytes) + "?piece=65536");
    std::printf("   GET %s\n", url.c_str());
    int64_t status = 0;
    std::string headers, body;
    std::size_t chunks = 0;
    auto outcome = runRequest(request("data", url), [&](const host::MethodCall& event) {
      if (event.method() == protocol::kOnResponse) {
        status = static_cast<int64_t>(numberOf(event.arguments(), protocol::arg::kStatusCode));
        if (const auto* fields = fieldOf(event.arguments(), protocol::arg::kHeader)) {
          for (const auto& [name, value] : std::get<EncodableMap>(*fields)) {
            headers +=
                "      " + std::get<std::string>(name) + ": " + std::get<std::string>(value) + "\n";
          }
        }
      } else if (event.method() == protocol::kOnData) {
        const auto& data =
            std::get<std::vector<uint8_t>>(*fieldOf(event.arguments(), protocol::arg::kData));
        // Chunks are joined in order of arrival, so the comparison with the expected body catches
        // lost, repeated and reordered data alike. The number of chunks is printed but plays no
        // part in the verdict.
        body.append(data.begin(), data.end());
        ++chunks;
      }
    });
    std::printf("   onResponse: status %lld, header fields:\n%s", static_cast<long long>(status),
                headers.c_str());
    const bool ok = outcome.kind == Kind::completed && status == 200 &&
                    body == fixtures::FixtureServer::expectedBody(kDataBytes);
    return {ok, "   onData x" + std::to_string(chunks) + ": " + std::to_string(body.size()) +
                    " bytes, the server's bytes exactly: " +
                    (body == fixtures::FixtureServer::expectedBody(kDataBytes) ? "yes" : "no") +
                    "\n   " + describe(outcome)};
  }

  StepResult download() {
    // A writable array, because mkdtemp replaces the six X characters in place; the path and the
    // final rmdir use the resulting name.
    char directory[] = "/tmp/ostrel-demo-XXXXXX";
    if (::mkdtemp(directory) == nullptr)
      return {false, "   cannot make a temporary directory"};
    const std::string path = std::string(directory) + "/download.bin";
    const std::string url = http_.url("/bytes/" + std::to_string(kDownloadBytes));
    std::printf("   %s\n   into %s (removed when the step is over)\n", url.c_str(), path.c_str());
    auto arguments = request("download", url);
    // The save path is the only argument that sets this request apart from a plain GET built by
    // request().
    arguments.emplace(protocol::arg::kSavePath, path);

    ProgressBar progress(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
    std::size_t progressLines = 0;
    std::vector<std::string> otherLines;
    // Diagnostic lines are sorted as they arrive: progress lines are just counted, while the
    // others are kept word for word for the summary. The capture is in place before the request
    // starts, so that early lines are caught too.
    DiagnosticsCapture diagnostics([&](const std::string& line) {
      if (DiagnosticsCapture::isProgressLine(line)) {
        ++progressLines;
      } else {
        otherLines.push_back(line);
      }
    });
    std::size_t reports = 0;
    std::printf("   ");
    std::fflush(stdout);
    auto outcome = runRequest(arguments, [&](const host::MethodCall& event) {
      if (event.method() != protocol::kOnDownload)
        return;
      ++reports;
      progress.update(numberOf(event.arguments(), protocol::arg::kLoaded),
                      numberOf(event.arguments(), protocol::arg::kTotal));
    });
    progress.finish();
    // Stopped before the summary reads `progressLines` and `otherLines`, which the capture's
    // handler writes.
    diagnostics.stop();

    struct stat placed {};
    const bool present = ::stat(path.c_str(), &placed) == 0;
    std::string summary = "   onDownload x" + std::to_string(reports) + "; the plugin wrote " +
                          std::to_string(progressLines) + " progress lines, then:\n";
    for (const auto& line : otherLines)
      summary += "      " + line + "\n";
    summary += "   " + describe(outcome) + "; " +
               (present ? std::to_string(placed.st_size) + " bytes at " + path : path + " missing");
    // The size on disk has to be exactly 50331648 bytes, so a file cut short fails the step even
    // when the request reports completion. The contents are not compared, and the numbers of
    // reports and progress lines are only shown.
    const bool ok = outcome.kind == Kind::completed && present &&
                    static_cast<std::size_t>(placed.st_size) == kDownloadBytes;
    ::unlink(path.c_str());
    ::rmdir(directory);
    return {ok, summary};
  }

  StepResult cancelledRequest() {
    const std::string url = http_.url("/stall/1048576?after=65536");
    std::printf("   GET %s (the server stalls after 64 KiB)\n", url.c_str());
    std::size_t received = 0;
    bool cancelSent = false;
    auto outcome = runRequest(request("cancelled", url), [&](const host::MethodCall& event) {
      if (event.method() != protocol::kOnData)
        return;
      received +=
          std::get<std::vector<uint8_t>>(*fieldOf(event.arguments(), protocol::arg::kData)).size();
      // More than one onData event may arrive, but the cancel goes out once, on the first. It is
      // sent from inside the handler, while runRequest() is still waiting for the outcome.
      if (!cancelSent) {
        cancelSent = true;
        runner_.cancel("cancelled");
      }
    });
    // Cancelling has to end in a failure that carries the cancelled code; completion would mean
    // the cancel had no effect. `cancelSent` rules out a request that failed before it delivered
    // any data.
    const bool ok = outcome.kind == Kind::failed && cancelSent &&
                    namesCode(outcome.error, foundation::URLError::cancelled);
    return {ok, "   " + std::to_string(received) + " bytes received, then \"cancel\"\n   " +
                    describe(outcome)};
  }

  StepResult malformedURL() {
    // Unusable twice over: a space in the host name, and a percent sign that two hexadecimal
    // digits do not follow.
    const std::string url = "http://bad host/%zz";
    std::printf("   GET \"%s\"\n", url.c_str());
    std::size_t events = 0;
    auto outcome =
        runRequest(request("malformed", url), [&](const host::MethodCall&) { ++events; });
    // Exactly one event is allowed, so a response or data event beside the error fails the step.
    // The error text is compared whole with the one the protocol builds for this URL, not searched
    // for a code.
    const bool ok = outcome.kind == Kind::failed && events == 1 &&
                    outcome.error == protocol::unusableURLText(url);
    return {ok, "   " + describe(outcome)};
  }

  StepResult untrustedServer() {
    const std::string url = https_.url("/body/16");
    std::printf("   GET %s (its CA is not among the trusted anchors)\n", url.c_str());
    auto outcome = runRequest(request("untrusted", url), [](const host::MethodCall&) {});
    const auto reached = https_.requestCount();
    // The request count must be zero as well, since the error code alone would not show that
    // nothing was sent before the certificate was rejected. No other step sends requests to this
    // server, so the count needs no starting value taken off.
    const bool ok = outcome.kind == Kind::failed &&
                    namesCode(outcome.error, foundation::URLError::serverCertificateUntrusted) &&
                    reached == 0;
    return {ok, "   " + describe(outcome) +
                    "\n   requests that reached the server: " + std::to_string(reached)};
  }

  static std::string describe(const RequestRunner::Outcome& outcome) {
    // There is no default case, which lets a compiler warn when a new kind is added. The steps do
    // not pass an interrupted outcome, because runRequest() has thrown by then.
    switch (outcome.kind) {
      case Kind::completed:
        return protocol::kOnComplete;
      case Kind::failed:
        return std::string(protocol::kOnError) + ": " + outcome.error;
      case Kind::refused:
        return "no answer: " + outcome.error;
      case Kind::interrupted:
        break;
    }
    return "interrupted";
  }

  fixtures::FixtureServer http_;
  fixtures::FixtureServer https_;
  // Declared after the servers and therefore destroyed before them, so both still exist while the
  // runner shuts down.
  RequestRunner runner_;
};

}  // namespace

int runDemo() {
  Demo demo;
  return demo.run();
}

}  // namespace ostrel
