// The session worker against a sink that records what it sends and fails
// when told to: order, the failure routine, the tick rhythm, session close.
#include "session/session_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "video/message_video_sink.hpp"
#include "wire/catalogue.hpp"
#include "wire/encode.hpp"
#include "support/simulated_clock.hpp"
#include "stderr_capture.hpp"

namespace corvane {
namespace {

// What the KVM got, with the ticks in between written as "tick".
class RecordingSink final : public MessageSink {
 public:
  // Hands out the shared cancel flag; tests cancel the worker by setting cancel_ directly.
  CancelFlag cancel_flag() const override { return cancel_; }
  bool is_cancelled() const override { return cancel_->load(); }
  // Records each control payload as text, or "keepalive" for a keep-alive. While failing, each
  // send fails with the set text and a running count, for example "pipe broke #1" and then "pipe
  // broke #2".
  Result<> send_control(const ControlMessage& message) override {
    std::lock_guard lock(mutex_);
    if (fail_with_) return fail(*fail_with_ + " #" + std::to_string(++failures_));
    const bool keepalive = MessageId{message.channel, message.type} == message::session_keepalive;
    log_.push_back(keepalive ? "keepalive" : std::string(message.payload.begin(), message.payload.end()));
    return {};
  }
  // Logs "unit" for each access unit and fails in the same way as control sends.
  Result<> send_access_unit(const AccessUnitInfo&, std::span<const uint8_t>) override {
    std::lock_guard lock(mutex_);
    if (fail_with_) return fail(*fail_with_ + " #" + std::to_string(++failures_));
    log_.push_back("unit");
    return {};
  }

  // Called from the worker's tick callback, so ticks appear between sends in the same log.
  void tick() {
    std::lock_guard lock(mutex_);
    log_.push_back("tick");
  }
  void fail_sends(std::string text) {
    std::lock_guard lock(mutex_);
    fail_with_ = std::move(text);
  }
  void succeed_sends() {
    std::lock_guard lock(mutex_);
    fail_with_.reset();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // Left public so tests can cancel the connection by storing true.
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);

 private:
  std::mutex mutex_;
  std::optional<std::string> fail_with_;
  int failures_ = 0;
  std::vector<std::string> log_;
};

// Wraps text as a terminal_output message, so the sink logs the same text back.
ControlMessage text_message(const std::string& text) {
  return {message::terminal_output, {text.begin(), text.end()}};
}

class SessionWorkerTest : public testing::Test {
 protected:
  // Queues the commands first, so that the worker finds them all waiting.
  void run_with(std::deque<OutboundCommand> commands, std::function<void()> tick = {},
                std::shared_ptr<LastSend> last_send = nullptr) {
    // All commands are in the queue before the worker thread exists, so none of them race with its
    // start.
    auto channel = make_channel<OutboundCommand>();
    for (auto& command : commands) channel.sender.send(std::move(command));
    // Without a tick callback, each tick is written into the sink's log as "tick".
    if (!tick) tick = [this] { sink->tick(); };
    SessionWorker worker{std::move(channel.receiver), sink, failure, in_flight, std::move(tick),
                         &clock, std::move(last_send)};
    // The worker moves into its thread. The sender stays with the test, so the queue stays open
    // until finish resets it.
    thread = std::thread([worker = std::move(worker)]() mutable {
      run_session_worker(std::move(worker));
    });
    sender.emplace(std::move(channel.sender));
  }
  // Dropping the last sender closes the queue, which lets the worker leave before the join.
  void finish() {
    sender.reset();
    thread.join();
  }
  // output_bytes travels with the message; the failure test uses it to check the in-flight count.
  static OutboundCommand message(const std::string& text, size_t output_bytes = 0) {
    return service_message(text_message(text), output_bytes);
  }
  static OutboundCommand state(const std::string& text) { return ServiceState{text_message(text)}; }

  test::StderrCapture log;
  test::SimulatedClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FailureSlot> failure = std::make_shared<FailureSlot>();
  InFlightCounter in_flight = std::make_shared<std::atomic<uint64_t>>(0);
  std::optional<Sender<OutboundCommand>> sender;
  std::thread thread;
};

TEST_F(SessionWorkerTest, SendsInQueueOrderAndTicksAfterEveryEighthServiceMessage) {
  std::deque<OutboundCommand> commands;
  commands.emplace_back(state("s"));
  for (int i = 1; i <= 9; ++i) commands.emplace_back(message(std::to_string(i)));
  commands.emplace_back(SessionClose{});
  run_with(std::move(commands));
  // Joined without finish: the SessionClose makes the worker leave while the sender still exists.
  thread.join();
  auto sent = sink->log();
  // After eight service messages comes a tick, so "9" follows it. The state "s" does not count
  // towards the eight; if it did, the tick would follow "7". The close is a single zero byte.
  std::vector<std::string> expected{"s", "1", "2", "3", "4", "5", "6", "7", "8", "tick", "9",
                                    std::string(1, '\0')};
  EXPECT_EQ(sent, expected);
}

TEST_F(SessionWorkerTest, TicksWhileIdleAndLeavesWhenTheQueueLosesItsProducers) {
  // With an empty queue the worker still ticks, and finish ends it; nothing but ticks is logged.
  run_with({});
  ASSERT_TRUE(test::eventually([&] { return sink->log().size() >= 2; }));
  finish();
  for (const auto& entry : sink->log()) EXPECT_EQ(entry, "tick");
}

// The clock only moves when the test moves it, so every keep-alive seen is
// due to the silence the test made.
TEST_F(SessionWorkerTest, SaysKeepaliveAfterTwoSilentSecondsAndOnlyThen) {
  auto keepalives = [&] { return std::ranges::count(sink->log(), "keepalive"); };
  auto ticks = [&] { return std::ranges::count(sink->log(), "tick"); };
  run_with({});
  // Three ticks pass with no simulated time moving, so no keep-alive is due yet.
  ASSERT_TRUE(test::eventually([&] { return ticks() >= 3; }));
  EXPECT_EQ(keepalives(), 0);

  // A send 1 ms before the deadline restarts the silence, so crossing the old deadline brings no
  // keep-alive.
  clock.advance(keepalive_after - std::chrono::milliseconds(1));
  sender->send(state("spoken"));
  clock.advance(std::chrono::milliseconds(1));
  auto seen = ticks();
  // Three more ticks give the worker enough steps to have sent a keep-alive if one were due.
  ASSERT_TRUE(test::eventually([&] { return ticks() >= seen + 3; }));
  EXPECT_EQ(keepalives(), 0) << "a send just now restarts the silence";

  // A full keepalive_after of silence now passes, so exactly one keep-alive follows.
  clock.advance(keepalive_after);
  ASSERT_TRUE(test::eventually([&] { return keepalives() == 1; }));
  seen = ticks();
  ASSERT_TRUE(test::eventually([&] { return ticks() >= seen + 3; }));
  EXPECT_EQ(keepalives(), 1) << "the keep-alive itself restarts the silence";
  auto sent = sink->log();
  auto at = std::ranges::find(sent, "keepalive");
  ASSERT_NE(at, sent.end());
  ASSERT_NE(std::next(at), sent.end());
  EXPECT_EQ(*std::next(at), "tick") << "the keep-alive goes before the frame step";
  finish();
}

// The video sink's access units are sends too: while frames flow, no
// keep-alive is due however long the stream runs.
TEST_F(SessionWorkerTest, AccessUnitsOfTheVideoSinkBreakTheSilence) {
  // LastSend runs on the simulated clock and is shared by the video sink and the worker, so access
  // units count as sends.
  auto last_send = std::make_shared<LastSend>(clock);
  MessageVideoSink video(sink, failure, last_send);
  const std::array<uint8_t, 4> unit{0, 0, 1, 0x65};
  auto units = [&] { return std::ranges::count(sink->log(), "unit"); };
  // Each tick sends one access unit, as flowing video frames would.
  run_with(
      {}, [&] { (void)video.send_access_unit({}, unit); }, last_send);
  for (int step = 0; step < 4; ++step) {
    // Each step passes a little over half the keep-alive time. Four steps pass 2 x keepalive_after
    // + 400 ms in all, yet the units keep restarting the silence.
    clock.advance(keepalive_after / 2 + std::chrono::milliseconds(100));
    auto seen = units();
    ASSERT_TRUE(test::eventually([&] { return units() >= seen + 2; }));
  }
  EXPECT_EQ(std::ranges::count(sink->log(), "keepalive"), 0);
  finish();
}

// A status that fails its checks is a failed send like any other.
TEST_F(SessionWorkerTest, TheVideoSinkReportsFailuresThroughTheWorkerSlot) {
  MessageVideoSink video(sink, failure, std::make_shared<LastSend>(clock));
  VideoStatus status;
  status.active = true;
  // An active status with a 0x0 resolution fails its checks before reaching the sink.
  EXPECT_FALSE(video.send_video_status(status).has_value());
  EXPECT_TRUE(video.worker_failed());
  EXPECT_EQ(failure->stored(), "invalid display resolution: 0x0");
  sink->fail_sends("gone");
  // Once failed, the video sink reports failure again, and the log keeps only the first failure
  // text.
  EXPECT_FALSE(video.send_access_unit({}, std::array<uint8_t, 1>{1}).has_value());
  EXPECT_EQ(log.text(), "USB writer failed: invalid display resolution: 0x0\n");
}

TEST_F(SessionWorkerTest, SaysNoKeepaliveOnceASendHasFailed) {
  sink->fail_sends("gone");
  // The first send fails and its failure is stored. The sink then recovers, yet even after three
  // times keepalive_after no keep-alive is sent.
  run_with({state("lost")});
  ASSERT_TRUE(test::eventually([&] { return failure->stored().has_value(); }));
  sink->succeed_sends();
  clock.advance(keepalive_after * 3);
  auto seen = std::ranges::count(sink->log(), "tick");
  ASSERT_TRUE(test::eventually([&] { return std::ranges::count(sink->log(), "tick") >= seen + 3; }));
  EXPECT_EQ(std::ranges::count(sink->log(), "keepalive"), 0);
  finish();
}

TEST_F(SessionWorkerTest, OnlyTheFirstFailureIsLoggedAndStoredAndMessagesAreThenDropped) {
  in_flight->store(8);  // as the hub counted the two outputs
  sink->fail_sends("pipe broke");
  // in_flight starts at 8, that is 3 for "a" plus 5 for "dropped". Both leave the count whether
  // they are sent or dropped, bringing it to 0.
  run_with({message("a", 3), state("b")});
  ASSERT_TRUE(test::eventually([&] { return failure->stored().has_value(); }));
  sink->succeed_sends();
  // After a failure, service messages are dropped but states still go out.
  sender->send(message("dropped", 5));
  sender->send(state("still sent"));
  // A message that fails its checks after the first failure is neither stored nor logged again.
  sender->send(service_message(fail("too long")));
  sender->send(SessionClose{});
  thread.join();
  EXPECT_EQ(failure->stored(), "pipe broke #1");
  EXPECT_EQ(log.count("USB writer failed: "), 1u);
  EXPECT_NE(log.text().find("USB writer failed: pipe broke #1\n"), std::string::npos);
  auto sent = sink->log();
  EXPECT_EQ(std::ranges::count(sent, "dropped"), 0);
  EXPECT_EQ(std::ranges::count(sent, "still sent"), 1);
  // Dropped terminal output still leaves the in-flight count.
  EXPECT_EQ(in_flight->load(), 0u);
}

TEST_F(SessionWorkerTest, AMessageOrStateThatFailedItsChecksIsAFailedSend) {
  run_with({service_message(fail("terminal output too long")), SessionClose{}});
  thread.join();
  EXPECT_EQ(failure->stored(), "terminal output too long");
  EXPECT_EQ(log.text(), "USB writer failed: terminal output too long\n");

  // A fresh slot is needed because the first run left a failure stored; the sink's log carries
  // over from the first run.
  failure = std::make_shared<FailureSlot>();
  // A frame rate of 0 makes this state fail its checks.
  VideoOffer offer{false, false, 3840, 2160, 0};
  run_with({service_state(encode_video_offer(offer)), SessionClose{}});
  thread.join();
  EXPECT_EQ(failure->stored(), "invalid frame rate: 0");
  // Each run's SessionClose still reaches the sink after its failure, giving two zero-byte closes.
  EXPECT_EQ(std::ranges::count(sink->log(), std::string(1, '\0')), 2) << "both sessions closed";
}

TEST_F(SessionWorkerTest, AFailedCloseIsLoggedAndTheWorkerStillLeaves) {
  sink->fail_sends("gone");
  run_with({SessionClose{}});
  thread.join();
  // The failed close is logged with its own text, and the join above shows that the worker still
  // left.
  EXPECT_EQ(log.text(), "corvane: could not close session cleanly: gone #1\n");
}

TEST_F(SessionWorkerTest, LeavesOnceTheConnectionIsCancelled) {
  run_with({});
  // Cancelling through the sink's flag makes the worker leave without the queue being closed.
  sink->cancel_->store(true);
  thread.join();  // with the sender still alive
  sender.reset();
}

}  // namespace
}  // namespace corvane
