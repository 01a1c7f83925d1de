// The writer thread with its real capture pipeline on the scripted backend:
// the rhythm of frames and service messages while video streams, and what
// it does while the pipeline waits for a display to be scanned out.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "loop/stderr_capture.hpp"
#include "session/session_worker.hpp"
#include "support/simulated_clock.hpp"
#include "video/display_fixture.hpp"
#include "video/scripted_backend.hpp"
#include "wire/catalogue.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::backend_script;
using test::backend_script_mutex;

// What the KVM got: service messages by their text, "status", "unit",
// "close", "keepalive".
class RecordingSink final : public MessageSink {
 public:
  CancelFlag cancel_flag() const override { return cancel_; }
  bool is_cancelled() const override { return cancel_->load(); }
  void cancel() { cancel_->store(true); }
  Result<> send_control(const ControlMessage& message) override {
    MessageId id{message.channel, message.type};
    if (id == message::video_status) return record("status");
    if (id == message::session_close) return record("close");
    if (id == message::session_keepalive) return record("keepalive");
    return record(std::string(message.payload.begin(), message.payload.end()));
  }
  Result<> send_access_unit(const AccessUnitInfo&, std::span<const uint8_t>) override {
    return record("unit");
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  Result<> record(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
    return {};
  }
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::vector<std::string> log_;
};

class VideoWriterTest : public test::DisplayFixture {
 protected:
  void SetUp() override {
    DisplayFixture::SetUp();
    lit("HDMI-A-1", 42);
    std::lock_guard lock(backend_script_mutex());
    backend_script() = test::BackendScript{};
  }

  // Runs the worker over commands queued beforehand until it leaves.
  void run(std::deque<OutboundCommand> commands,
           std::shared_ptr<FailureSlot> video_failure = std::make_shared<FailureSlot>()) {
    auto channel = make_channel<OutboundCommand>();
    for (auto& command : commands) channel.sender.send(std::move(command));
    SessionWorker worker{std::move(channel.receiver), sink, std::make_shared<FailureSlot>(),
                         std::make_shared<std::atomic<uint64_t>>(0)};
    worker.clock = &clock;
    worker.video.backends = BackendTables{&test::scripted_backend, nullptr, nullptr};
    worker.video.root = root();
    worker.video.video_failure = std::move(video_failure);
    std::thread thread([worker = std::move(worker)]() mutable {
      run_session_worker(std::move(worker));
    });
    thread.join();
  }

  ConfigureVideo configure() {
    VideoConfig config;
    config.enabled = true;
    config.width = 1920;
    config.height = 1080;
    return ConfigureVideo{VideoRequest{"card0-HDMI-A-1", 1920, 1080, config},
                          std::move(reply.sender)};
  }
  static OutboundCommand message(const std::string& text) {
    return service_message(ControlMessage{message::terminal_output, {text.begin(), text.end()}});
  }
  static void script_frames(int count) {
    std::lock_guard lock(backend_script_mutex());
    for (int i = 0; i < count; ++i) {
      backend_script().frames.push_back(test::frame_with({0, 0, 1, 0x41}));
    }
  }

  test::StderrCapture log;
  test::SimulatedClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Channel<Result<ConfiguredStream>> reply = make_channel<Result<ConfiguredStream>>();
};

TEST_F(VideoWriterTest, NineMessagesWhileStreamingGetOneFrameAfterTheEighth) {
  script_frames(10);
  std::deque<OutboundCommand> commands;
  commands.emplace_back(configure());
  for (int i = 1; i <= 9; ++i) commands.emplace_back(message(std::to_string(i)));
  commands.emplace_back(SessionClose{});
  run(std::move(commands));
  EXPECT_EQ(sink->log(), (std::vector<std::string>{"status", "1", "2", "3", "4", "5", "6", "7",
                                                    "8", "unit", "9", "close"}));
  auto configured = reply.receiver.try_receive();
  ASSERT_EQ(configured.status, ReceiveStatus::message);
  ASSERT_TRUE(*configured.message);
  EXPECT_EQ((*configured.message)->kbps, 5097u);
  EXPECT_EQ((*configured.message)->encoder, "h264_vaapi");
  EXPECT_EQ(backend_script().sessions_open, 0) << "leaving closes the stream";
}

// Terminal output at full speed and a screen that always has a frame: each
// waits its turn, and neither is starved.
TEST_F(VideoWriterTest, AFloodOfServiceMessagesAndFramesTakeTurns) {
  constexpr int messages = 400;
  script_frames(messages);
  std::deque<OutboundCommand> commands;
  commands.emplace_back(configure());
  for (int i = 0; i < messages; ++i) commands.emplace_back(message("m" + std::to_string(i)));
  commands.emplace_back(SessionClose{});
  run(std::move(commands));
  auto sent = sink->log();
  std::vector<std::string> delivered;
  size_t longest_run = 0;
  size_t run_length = 0;
  for (const auto& entry : sent) {
    if (entry.starts_with("m")) {
      delivered.push_back(entry);
      longest_run = std::max(longest_run, ++run_length);
    } else if (entry == "unit") {
      run_length = 0;
    }
  }
  ASSERT_EQ(delivered.size(), size_t(messages));
  for (int i = 0; i < messages; ++i) EXPECT_EQ(delivered[size_t(i)], "m" + std::to_string(i));
  EXPECT_EQ(longest_run, size_t(service_messages_per_tick));
  EXPECT_EQ(std::ranges::count(sent, "unit"), messages / service_messages_per_tick);
}

// While no display is scanned out yet, the writer keeps the services going
// and handles the rest (a key-frame request, the close) after the open, in
// order.
TEST_F(VideoWriterTest, WhileTheOpenWaitsServiceTrafficGoesOutAndTheRestWaits) {
  auto opens = std::make_shared<int>(0);
  {
    std::lock_guard lock(backend_script_mutex());
    backend_script().open_result = [opens](const std::string&, const std::string&) {
      return ++*opens <= 20 ? 4 : 0;
    };
  }
  std::deque<OutboundCommand> commands;
  commands.emplace_back(configure());
  commands.emplace_back(message("during"));
  commands.emplace_back(RequestKeyframe{});
  commands.emplace_back(ServiceState{ControlMessage{message::terminal_state, {'s'}}});
  commands.emplace_back(SessionClose{});
  run(std::move(commands));
  auto sent = sink->log();
  std::erase(sent, "keepalive");
  EXPECT_EQ(sent, (std::vector<std::string>{"during", "s", "status", "close"}));
  EXPECT_GE(clock.elapsed(), 20 * 250ms);
  EXPECT_LT(clock.elapsed(), 8s);
  // A keep-alive broke the silence of the 5 s wait.
  EXPECT_GE(std::ranges::count(sink->log(), "keepalive"), 2);
}

// A connection cancelled while the open waits for a display to be scanned
// out (an unplug, a teardown) ends the wait at once rather than at the end
// of the window, and nothing is blamed on the display. Both the first open
// of a configure and the reopen of a running stream wait like that.
struct CancelledOpenCase {
  const char* name;
  bool streaming_first;
};

class CancelledOpen : public VideoWriterTest,
                      public testing::WithParamInterface<CancelledOpenCase> {};

TEST_P(CancelledOpen, EndsTheWaitWithoutBlamingTheDisplay) {
  const bool streaming_first = GetParam().streaming_first;
  auto opens = std::make_shared<int>(0);
  {
    std::lock_guard lock(backend_script_mutex());
    backend_script().open_result = [this, opens, streaming_first](const std::string&,
                                                                  const std::string&) {
      ++*opens;
      if (streaming_first && *opens == 1) return 0;
      if (*opens == 3) sink->cancel();
      return 4;
    };
    // The scan-out changes under the running stream: the reopen waits.
    if (streaming_first) backend_script().frames.push_back(test::ScriptedFrame{2, {}});
  }
  auto video_failure = std::make_shared<FailureSlot>();
  std::deque<OutboundCommand> commands;
  commands.emplace_back(configure());
  run(std::move(commands), video_failure);
  EXPECT_LT(clock.elapsed(), 1s) << "the open window ran on after the cancel";
  EXPECT_EQ(video_failure->stored(), std::nullopt);
  auto configured = reply.receiver.try_receive();
  ASSERT_EQ(configured.status, ReceiveStatus::message);
  EXPECT_EQ(configured.message->has_value(), streaming_first);
  if (!streaming_first) {
    EXPECT_EQ(configured.message->error().message,
              "the session ended before the capture display was scanned out");
  }
  EXPECT_EQ(backend_script().sessions_open, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelledOpen,
                         testing::Values(CancelledOpenCase{"configuring", false},
                                         CancelledOpenCase{"reopening", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace corvane
