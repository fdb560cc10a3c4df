/*
 * Drives a running Engine from both ends: DartEndpoint sends method calls and collects replies and
 * events, while ScriptedPlugin answers on the platform thread by method name. The EngineTest
 * fixture attaches the plugin to channel "test" before it creates the endpoint, and call() wraps
 * one request and its reply under kDeadline. Test bodies run off the platform thread, so work that
 * must start there goes through onPlatformThread, and results come back through promises, atomics
 * or nextCall. The tests outside the fixture build their own Engine or a bare Reply, since they
 * check shutdown, destruction and aborting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <ostrel/dispatch/main_queue.h>
#include <ostrel/host/dart_endpoint.h>
#include <ostrel/host/engine.h>
#include <ostrel/host/method_channel.h>
#include <ostrel/host/plugin_registrar.h>
#include <ostrel/host/standard_codec.h>

namespace ostrel::host {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 5s;

// Runs `work` on the platform thread and waits for it to finish.
void onPlatformThread(std::function<void()> work) {
  // The task shares ownership of the promise, so if the wait below times out and this function
  // returns, a late task still has a live promise to set.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  dispatch::mainQueue().async([work = std::move(work), done] {
    work();
    done->set_value();
  });
  // A failed assertion here returns from this helper only; the calling test records the failure
  // and carries on. Calling the helper from the platform thread itself would block the thread that
  // has to run the task.
  ASSERT_EQ(finished.wait_for(kDeadline), std::future_status::ready);
}

// Answers by method name, so each test can pick the behaviour it needs.
class ScriptedPlugin : public Plugin {
 public:
  explicit ScriptedPlugin(std::shared_ptr<MethodChannel> channel) : channel_(std::move(channel)) {}

  // Runs once per incoming call and owns the reply. A branch that neither answers nor moves
  // `result` away lets it be destroyed on return, which the caller sees as notImplemented.
  void handle(const MethodCall& call, std::unique_ptr<Reply> result) override {
    if (!dispatch::isPlatformThread())
      offPlatformThread = true;
    const std::string& method = call.method();
    if (method == "echo") {
      result->success(call.arguments());
    } else if (method == "fail") {
      result->error("E_FAIL", "it failed", call.arguments());
    } else if (method == "decline") {
      result->notImplemented();
    } else if (method == "twiceFromAnotherThread") {
      // The reply moves into the thread, so both answers are made off the platform thread. The
      // join holds this handler until they are done; destroying a std::thread that is still
      // joinable would end the process.
      std::thread([reply = std::move(result)] {
        reply->success("first");
        reply->success("second");
      }).join();
    } else if (method == "emit") {
      // The argument must be an int32_t, or std::get throws. A count of 200 sends events 0 to 199,
      // and the success reply is given only after the last of them.
      for (int32_t i = 0; i < std::get<int32_t>(call.arguments()); ++i) {
        channel_->invokeMethod("onEvent", EncodableMap{{EncodableValue("i"), EncodableValue(i)}});
      }
      result->success();
    }
    // Anything else drops the reply unanswered.
  }

  // Written in handle and read from the test's thread, hence atomic. It is never set back to
  // false, so one stray call is enough to show.
  std::atomic<bool> offPlatformThread{false};

 private:
  std::shared_ptr<MethodChannel> channel_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = Engine::make();
    // The plugin must be on its channel before a test makes its first call, since a channel
    // without a delegate answers notImplemented. The fixture keeps its own reference so that tests
    // can read offPlatformThread.
    plugin_ = attachPlugin(*engine_->makeRegistrar(), "test");
    dart_ = std::make_unique<DartEndpoint>(engine_);
  }
  void TearDown() override {
    // The endpoint was built on this engine, so it goes before the engine is shut down.
    dart_.reset();
    engine_->shutdown();
  }

  static std::shared_ptr<ScriptedPlugin> attachPlugin(PluginRegistrar& registrar,
                                                      const std::string& channelName) {
    // One channel object serves both directions: the registrar routes its incoming calls to the
    // plugin, and the plugin keeps it to send events in "emit".
    auto channel = std::make_shared<MethodChannel>(registrar.messenger(), channelName);
    auto plugin = std::make_shared<ScriptedPlugin>(channel);
    registrar.addMethodCallDelegate(plugin, *channel);
    return plugin;
  }

  ReplyOutcome call(const std::string& channel, const std::string& method,
                    const EncodableValue& arguments = EncodableValue()) {
    auto outcome = dart_->invoke(channel, method, arguments, kDeadline);
    EXPECT_TRUE(outcome.has_value()) << method << " got no reply in time";
    // A timeout is recorded as a failure but still yields a default ReplyOutcome, so callers can
    // read its fields without checking for a value first.
    return outcome.value_or(ReplyOutcome{});
  }

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<ScriptedPlugin> plugin_;
  std::unique_ptr<DartEndpoint> dart_;
};

TEST_F(EngineTest, CallReachesTheDelegateOnThePlatformThreadAndTheReplyComesBackDecoded) {
  // The values are picked for their sizes: 2^40 does not fit in 32 bits, and 300000 bytes exceed
  // the 65535 that a 16-bit size can express. Comparing the whole map also catches a number that
  // came back with another type.
  const EncodableValue arguments = EncodableMap{
      {EncodableValue("url"), EncodableValue("http://127.0.0.1/")},
      {EncodableValue("total"), EncodableValue(int64_t{1} << 40)},
      {EncodableValue("body"), EncodableValue(std::vector<uint8_t>(300000, 7))},
  };
  const ReplyOutcome outcome = call("test", "echo", arguments);
  EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::success);
  EXPECT_EQ(outcome.result, arguments);
  EXPECT_FALSE(plugin_->offPlatformThread);
}

TEST_F(EngineTest, ErrorsAndNotImplementedRoundTrip) {
  // Three routes lead to notImplemented: the plugin declines, the plugin drops the reply because
  // it does not know "dropUnanswered", and no delegate is attached to "nobody".
  const struct {
    const char* channel;
    const char* method;
    ReplyOutcome::Kind kind;
  } cases[] = {
      {"test", "fail", ReplyOutcome::Kind::error},
      {"test", "decline", ReplyOutcome::Kind::notImplemented},
      {"test", "dropUnanswered", ReplyOutcome::Kind::notImplemented},
      {"nobody", "echo", ReplyOutcome::Kind::notImplemented},
  };
  for (const auto& c : cases) {
    const ReplyOutcome outcome = call(c.channel, c.method, EncodableValue(7));
    EXPECT_EQ(outcome.kind, c.kind) << c.channel << "/" << c.method;
  }
  const ReplyOutcome failure = call("test", "fail", EncodableValue("why"));
  EXPECT_EQ(failure.errorCode, "E_FAIL");
  EXPECT_EQ(failure.errorMessage, "it failed");
  EXPECT_EQ(failure.errorDetails, EncodableValue("why"));
}

TEST_F(EngineTest, ReplyAnsweredTwiceOffThePlatformThreadDeliversTheFirstOnIt) {
  std::atomic<int> replies{0};
  std::atomic<bool> replyOffPlatformThread{false};
  std::promise<ByteBuffer> first;
  // sendRaw hands over the undecoded envelope and runs the callback for each reply that arrives,
  // so a second one would be counted rather than hidden.
  dart_->sendRaw("test", StandardMethodCodec::encodeMethodCall("twiceFromAnotherThread", {}),
                 [&](ByteBuffer envelope) {
                   if (!dispatch::isPlatformThread())
                     replyOffPlatformThread = true;
                   // Only the first reply may set the promise, because a second set_value would
                   // throw inside the callback. Later ones still raise the count that is checked
                   // at the end.
                   if (replies++ == 0)
                     first.set_value(std::move(envelope));
                 });
  // Taking the future after sending is fine: the promise keeps the value even when the reply came
  // first.
  auto firstEnvelope = first.get_future();
  ASSERT_EQ(firstEnvelope.wait_for(kDeadline), std::future_status::ready);
  auto decoded = StandardMethodCodec::decodeReply(firstEnvelope.get());
  ASSERT_TRUE(std::holds_alternative<ReplyOutcome>(decoded));
  EXPECT_EQ(std::get<ReplyOutcome>(decoded).result, EncodableValue("first"));
  EXPECT_FALSE(replyOffPlatformThread) << "replies are brought back to the platform thread";

  // Replies reach the caller in order on the platform thread: once a later call is answered, a
  // second answer to the first would have arrived already.
  call("test", "echo");
  EXPECT_EQ(replies.load(), 1);
}

TEST_F(EngineTest, MalformedCallIsAnsweredWithAnErrorEnvelope) {
  std::promise<ByteBuffer> answered;
  dart_->sendRaw("test", ByteBuffer{3, 1},
                 [&](ByteBuffer envelope) { answered.set_value(std::move(envelope)); });
  auto envelope = answered.get_future();
  ASSERT_EQ(envelope.wait_for(kDeadline), std::future_status::ready);
  auto decoded = StandardMethodCodec::decodeReply(envelope.get());
  ASSERT_TRUE(std::holds_alternative<ReplyOutcome>(decoded));
  // ScriptedPlugin only ever reports E_FAIL, so this code shows that the error was produced before
  // the call reached a delegate.
  EXPECT_EQ(std::get<ReplyOutcome>(decoded).errorCode, "malformed_call");
}

TEST_F(EngineTest, InvokeMethodReachesNextCallInOrder) {
  constexpr int32_t kCount = 200;
  // The reply is awaited before any event is read, so events have to be held until nextCall asks
  // for them, and none may be lost or reordered meanwhile.
  EXPECT_EQ(call("test", "emit", EncodableValue(kCount)).kind, ReplyOutcome::Kind::success);
  for (int32_t i = 0; i < kCount; ++i) {
    auto received = dart_->nextCall(kDeadline);
    ASSERT_TRUE(received.has_value()) << "event " << i;
    EXPECT_EQ(received->channel, "test");
    EXPECT_EQ(received->method, "onEvent");
    EXPECT_EQ(received->arguments, EncodableValue(EncodableMap{{EncodableValue("i"), i}}));
  }
}

TEST_F(EngineTest, SeveralRegistrarsServeTheirOwnChannels) {
  auto second = attachPlugin(*engine_->makeRegistrar(), "second");
  // Without a working second registrar this call would come back as notImplemented with no
  // matching result. The first channel is asked afterwards to show that it was not displaced.
  EXPECT_EQ(call("second", "echo", EncodableValue(2)).result, EncodableValue(2));
  EXPECT_EQ(call("test", "echo", EncodableValue(1)).result, EncodableValue(1));
}

TEST_F(EngineTest, RawReceiverGetsEncodedCallsAndRepliesNotImplemented) {
  std::promise<ByteBuffer> received;
  // Assigning the new endpoint directly would construct it while the old one still existed, so the
  // old one is released first.
  dart_.reset();  // one endpoint per engine at a time
  dart_ = std::make_unique<DartEndpoint>(engine_, [&](const std::string&, EncodedMessage message) {
    received.set_value(message.flatten());
  });
  std::promise<ByteBuffer> answer;
  onPlatformThread([&] {
    engine_->messenger()->send("test",
                               StandardMethodCodec::encodeMethodCall("ask", EncodableValue(1.5)),
                               [&](ByteBuffer reply) { answer.set_value(std::move(reply)); });
  });
  auto message = received.get_future();
  ASSERT_EQ(message.wait_for(kDeadline), std::future_status::ready);
  auto decoded = StandardMethodCodec::decodeMethodCall(message.get());
  ASSERT_TRUE(std::holds_alternative<MethodCall>(decoded));
  EXPECT_EQ(std::get<MethodCall>(decoded).method(), "ask");

  auto reply = answer.get_future();
  ASSERT_EQ(reply.wait_for(kDeadline), std::future_status::ready);
  // An empty buffer is the raw form of notImplemented: a receiver that only looks at messages
  // gives no answer of its own, yet the sender's callback still runs.
  EXPECT_TRUE(reply.get().empty());
}

TEST_F(EngineTest, AnInvokedByteListReachesTheReceiverByReference) {
  std::promise<EncodedMessage> received;
  dart_.reset();
  dart_ = std::make_unique<DartEndpoint>(
      engine_, [&](const std::string&, EncodedMessage message) { received.set_value(message); });
  std::vector<uint8_t> chunk(256 * 1024, 0x5A);
  // Moving a vector keeps its heap buffer, so finding this address again in the received message
  // shows that no step on the way copied the chunk.
  const uint8_t* const where = chunk.data();
  onPlatformThread([&] {
    MethodChannel channel(engine_->messenger(), "test");
    EncodableMap arguments{{"key", "k"}};
    arguments.emplace("data", std::move(chunk));
    channel.invokeMethod("onData", EncodableValue(std::move(arguments)));
  });
  auto message = received.get_future();
  ASSERT_EQ(message.wait_for(kDeadline), std::future_status::ready);
  const EncodedMessage got = message.get();
  ASSERT_EQ(got.inserts().size(), 1u);
  EXPECT_EQ(got.inserts()[0].body->data(), where);
}

TEST_F(EngineTest, AnEventThatCannotBeEncodedIsReportedAndNotSent) {
  testing::internal::CaptureStderr();
  onPlatformThread([&] {
    MethodChannel channel(engine_->messenger(), "test");
    // 0xE9 opens a three-byte UTF-8 sequence, but the string ends there. The refusal must not
    // throw out of invokeMethod, or "onComplete" below would never be sent.
    channel.invokeMethod("onResponse", EncodableMap{{"header", "caf\xE9"}});
    channel.invokeMethod("onComplete", EncodableMap{{"key", "k"}});
  });
  // Events arrive in order, so the first one that does arrive shows that the refused one did not.
  auto first = dart_->nextCall(kDeadline);
  // Capturing ends here, ahead of the first assertion that can leave the test, so stderr is
  // restored even when no event arrived.
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->method, "onComplete");
  EXPECT_NE(said.find("\"onResponse\" on channel \"test\" cannot be encoded"), std::string::npos)
      << said;
  EXPECT_NE(said.find("not valid UTF-8"), std::string::npos) << said;
}

TEST(EngineLifetime, ShutdownIsIdempotentAndReleasesPluginsWithTheEngine) {
  auto engine = Engine::make();
  // A weak pointer lets the test see when the plugin is destroyed without keeping it alive. The
  // block below drops the test's own strong references.
  std::weak_ptr<ScriptedPlugin> plugin;
  {
    auto registrar = engine->makeRegistrar();
    auto channel = std::make_shared<MethodChannel>(registrar->messenger(), "test");
    auto strong = std::make_shared<ScriptedPlugin>(channel);
    registrar->addMethodCallDelegate(strong, *channel);
    plugin = strong;
  }
  auto dart = std::make_unique<DartEndpoint>(engine);
  EXPECT_TRUE(dart->invoke("test", "echo", {}, kDeadline).has_value());
  ASSERT_FALSE(plugin.expired()) << "the registrar keeps its delegate alive";

  engine->shutdown();
  engine->shutdown();
  // Shutdown has to return on the platform thread too, where waiting for that same thread would
  // never end.
  onPlatformThread([&] { engine->shutdown(); });
  // No answer is the expected result, so the deadline is far shorter than kDeadline to keep the
  // wait brief.
  EXPECT_FALSE(dart->invoke("test", "echo", {}, 200ms).has_value());

  dart.reset();
  engine.reset();
  EXPECT_TRUE(plugin.expired());
}

#ifndef NDEBUG
TEST(MethodChannelDeathTest, InvokeMethodOffThePlatformThreadAbortsInDebugBuilds) {
  // The threadsafe style runs the test binary afresh for the dying child. A plain fork would carry
  // over only the calling thread, which is unreliable once other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto engine = Engine::make();
  MethodChannel channel(engine->messenger(), "test");
  EXPECT_DEATH(channel.invokeMethod("onEvent", {}), "off the platform thread");
}
#else
TEST_F(EngineTest, InvokeMethodOffThePlatformThreadIsDroppedInReleaseBuilds) {
  MethodChannel channel(engine_->messenger(), "test");
  // This call comes from the test's thread and must vanish without aborting. "kept" goes out later
  // through the same channel, so receiving it first proves that the earlier call was dropped and
  // the channel still works.
  channel.invokeMethod("dropped", {});
  onPlatformThread([&] { channel.invokeMethod("kept", {}); });
  auto received = dart_->nextCall(kDeadline);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->method, "kept");
}
#endif

// The first Reply is answered twice and destroyed, the second only destroyed. Exactly two outcomes
// mean that the late success was ignored and that destroying an answered Reply adds nothing.
TEST(ReplyTest, AnswersExactlyOnceAndNotImplementedWhenDropped) {
  std::vector<ReplyOutcome> outcomes;
  auto record = [&outcomes](ReplyOutcome outcome) { outcomes.push_back(std::move(outcome)); };
  {
    Reply reply(record);
    reply.error("E", std::nullopt);
    reply.success(1);
  }
  { Reply dropped(record); }
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].kind, ReplyOutcome::Kind::error);
  EXPECT_EQ(outcomes[1].kind, ReplyOutcome::Kind::notImplemented);
}

}  // namespace
}  // namespace ostrel::host
