#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include <ostrel/host/standard_codec.h>
#include <ostrel/plugin/ChannelProtocol.h>
#include "embedding/method_name.h"
#include "serve/call_line.h"
#include "serve/json_value.h"
#include "serve/platform_input.h"
#include "serve/serve_commands.h"
#include "serve/serve_session.h"

namespace ostrel {
namespace {

namespace protocol = plugin::protocol;

// The line that names a download a host goes on with after an earlier one was killed.
constexpr const char* kOnRestored = "onRestored";

class JsonLineServer {
 public:
  explicit JsonLineServer(int out)
      : session_(out, [this](const std::string& channel, host::EncodedMessage message) {
          forwardEvent(channel, std::move(message));
        }) {}

  int run(int in, const std::optional<std::string>& stateDir) {
    if (stateDir) {
      auto journal = DownloadJournal::open(*stateDir);
      if (auto* refusal = std::get_if<std::string>(&journal)) {
        std::fprintf(stderr, "ostrel serve: %s\n", refusal->c_str());
        return 1;
      }
      session_.keepDownloadsIn(std::move(std::get<0>(journal)));
    }
    return session_.run([&] { return serve(in); });
  }

 private:
  int serve(int in) {
    restoreUnfinishedDownloads();
    std::string pending;
    const auto ended = readUntilEnd(in, [&](std::span<const uint8_t> chunk) {
      const std::size_t searched = pending.size();
      pending.append(chunk.begin(), chunk.end());
      handleLines(pending, searched);
      return true;
    });
    if (ended == InputEnd::interrupted)
      return session_.interrupt();
    if (!pending.empty())
      handleLine(pending);
    return session_.finish(0);
  }

  // On the platform thread: handles every whole line in `pending` and keeps the unfinished rest.
  // The first `searched` bytes are known to hold no newline, so a long line is searched once,
  // not once per chunk. (A last line without its newline is handled at the end of input, on the
  // main thread, once the platform thread has stopped reading.)
  void handleLines(std::string& pending, std::size_t searched) {
    std::size_t start = 0;
    for (auto end = pending.find('\n', searched); end != std::string::npos;
         end = pending.find('\n', start)) {
      handleLine(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }

  void handleLine(std::string_view text) {
    auto parsed = readCallLine(text);
    if (auto* refusal = std::get_if<CallLineRefusal>(&parsed)) {
      session_.output().post(protocolErrorLine(*refusal), "protocolError");
      return;
    }
    auto& call = std::get<CallLine>(parsed);
    send(call.channel, call.call, call.id, false);
  }

  // Each download an earlier host accepted and did not end: one "onRestored" line, before any
  // other output, then its call again, going on from what it left beside its save path.
  void restoreUnfinishedDownloads() {
    for (const auto& download : session_.unfinishedDownloads()) {
      const host::MethodCall restored(
          kOnRestored, host::EncodableMap{{protocol::arg::kKey, download.key},
                                          {protocol::arg::kURL, download.url},
                                          {protocol::arg::kSavePath, download.savePath}});
      session_.output().post(JsonValue::eventLine(restored), kOnRestored);
      send(PluginHost::kChannel, host::MethodCall(protocol::kRequest, download.arguments),
           std::nullopt, true);
    }
  }

  void send(const std::string& channel, const host::MethodCall& call,
            const std::optional<std::string>& id, bool restored) {
    session_.callGoingOut(channel, call, restored);
    auto tracked = session_.state().callSending(channel, &call);
    session_.endpoint().invokeAsync(
        channel, call.method(), call.arguments(), [this, id, tracked](host::ReplyOutcome reply) {
          const bool accepted = reply.kind == host::ReplyOutcome::Kind::success;
          if (id)
            appendReplyLine(*id, reply, session_.output().add("reply").text());
          if (tracked && !accepted)
            session_.requestEnded(tracked->key, false);
          session_.state().replyReceived(tracked, accepted);
        });
  }

  // On the platform thread: the event is added before its end is counted, and the session drains
  // the output before `run` returns, so the host never exits with an event unwritten.
  void forwardEvent(const std::string& channel, host::EncodedMessage message) {
    const std::string method(methodNameOf(message.head()));
    auto decoded = host::StandardMethodCodec::decodeSegmentedMethodCall(std::move(message));
    if (const auto* error = std::get_if<host::CodecError>(&decoded)) {
      std::fprintf(stderr, "ostrel serve: cannot convert \"%s\" on channel \"%s\" to JSON: %s\n",
                   method.c_str(), channel.c_str(), error->describe().c_str());
      return;
    }
    const auto& event = std::get<host::MethodCall>(decoded);
    JsonValue::appendEventLine(event, channel == PluginHost::kChannel ? nullptr : &channel,
                               session_.output().add(method).text());
    session_.state().eventReceived(event, [this](const RequestTracker::Ended& ended) {
      session_.requestEnded(ended.key, ended.succeeded);
    });
  }

  ServeSession session_;  // stops the plugin before the server goes: no callback outlives it
};

}  // namespace

int serveJsonLines(int in, int out, const std::optional<std::string>& stateDir) {
  JsonLineServer server(out);
  return server.run(in, stateDir);
}

}  // namespace ostrel
