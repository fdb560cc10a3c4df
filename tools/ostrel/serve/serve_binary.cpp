#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <ostrel/host/standard_codec.h>
#include <ostrel/plugin/ChannelProtocol.h>
#include "embedding/method_name.h"
#include "serve/frame_codec.h"
#include "serve/platform_input.h"
#include "serve/serve_commands.h"
#include "serve/serve_session.h"

namespace ostrel {

namespace protocol = plugin::protocol;

namespace {

class FrameServer {
 public:
  explicit FrameServer(int out)
      : session_(out, [this](const std::string& channel, host::EncodedMessage message) {
          forwardEvent(channel, std::move(message));
        }) {}

  int run(int in) {
    return session_.run([&] { return serve(in); });
  }

 private:
  int serve(int in) {
    FrameDecoder decoder;
    const auto ended = readUntilEnd(in, [&](std::span<const uint8_t> chunk) {
      decoder.append(chunk);
      return handleFrames(decoder);
    });
    switch (ended) {
      case InputEnd::interrupted:
        return session_.interrupt();
      case InputEnd::refused:
        return session_.finish(1);
      case InputEnd::end:
        break;
    }
    if (!decoder.empty()) {
      std::fprintf(stderr, "ostrel serve: the input ended inside a frame\n");
      return session_.finish(1);
    }
    return session_.finish(0);
  }

  // On the platform thread: sends every whole frame; false after a malformed one (said on
  // standard error).
  bool handleFrames(FrameDecoder& decoder) {
    for (;;) {
      auto next = decoder.next();
      if (std::holds_alternative<FrameDecoder::NeedMore>(next))
        return true;
      if (auto* malformed = std::get_if<FrameDecoder::Malformed>(&next)) {
        std::fprintf(stderr, "ostrel serve: %s\n", malformed->reason.c_str());
        return false;
      }
      auto& frame = std::get<Frame>(next);
      // Our events ask for no reply, so a reply frame answers nothing and is passed over.
      if (frame.type == Frame::Type::message)
        send(std::move(frame));
    }
  }

  void send(Frame frame) {
    auto decoded = host::StandardMethodCodec::decodeMethodCall(frame.payload);
    auto tracked =
        session_.state().callSending(frame.channel, std::get_if<host::MethodCall>(&decoded));
    session_.endpoint().sendRaw(frame.channel, std::move(frame.payload),
                                [this, id = frame.id, tracked](host::ByteBuffer reply) {
                                  if (id != 0)
                                    writeReply(id, reply);
                                  session_.state().replyReceived(tracked, accepted(reply));
                                });
  }

  static bool accepted(const host::ByteBuffer& reply) {
    auto decoded = host::StandardMethodCodec::decodeReply(reply);
    const auto* outcome = std::get_if<host::ReplyOutcome>(&decoded);
    return outcome && outcome->kind == host::ReplyOutcome::Kind::success;
  }

  // On the platform thread, as every write of this mode.
  void writeReply(uint32_t id, const host::ByteBuffer& reply) {
    Frame frame{Frame::Type::reply, id, {}, {}};
    auto& output = session_.output().add("reply");
    output.addBytes(encodeFrameHead(frame, reply.size()));
    output.addBytes(reply);
  }

  // On the platform thread. Only final events are decoded, to learn which request ended.
  void forwardEvent(const std::string& channel, host::EncodedMessage message) {
    const Frame frame{Frame::Type::message, 0, channel, {}};
    const std::string_view method = methodNameOf(message.head());  // read before the move below
    session_.output().add(method).addMessage(encodeFrameHead(frame, message.size()), message);
    if (method != protocol::kOnComplete && method != protocol::kOnError)
      return;
    auto decoded = host::StandardMethodCodec::decodeSegmentedMethodCall(std::move(message));
    if (const auto* event = std::get_if<host::MethodCall>(&decoded)) {
      session_.state().eventReceived(*event);
    }
  }

  ServeSession session_;  // stops the plugin before the server goes: no callback outlives it
};

}  // namespace

int serveBinaryFrames(int in, int out) {
  FrameServer server(out);
  return server.run(in);
}

}  // namespace ostrel
