// The capture pipeline against a scripted backend in simulated time: what
// it opens, what it tells the KVM and in which order, and how it keeps the
// stream alive or gives up. Then against the real software backend, whose
// libx264 and libx265 output the parameter-set scan must read right.
#include "video/kms/capture_pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "loop/stderr_capture.hpp"
#include "support/simulated_clock.hpp"
#include "video/display_fixture.hpp"
#include "video/kms/bit_rate.hpp"
#include "video/scripted_backend.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::backend_script;
using test::frame_with;
using test::ScriptedFrame;
using test::scripted_backend;

// Records what the KVM would get into the backend's event list.
class RecordingVideoSink final : public VideoSink {
 public:
  // While fail_sends is set, every send fails before anything is recorded. Otherwise the unit is
  // kept and logged as "unit", with " key" and " sets" appended when those flags are set.
  Result<> send_access_unit(const AccessUnitInfo& unit, std::span<const uint8_t>) override {
    if (fail_sends) return failed_send();
    units.push_back(unit);
    backend_script().events.push_back(std::string("unit") + (unit.keyframe ? " key" : "") +
                                      (unit.parameter_sets ? " sets" : ""));
    return {};
  }
  // The event text is "status stop" for an inactive status, "status reset" for an active one that
  // resets the stream, and "status" otherwise.
  Result<> send_video_status(const VideoStatus& status) override {
    if (fail_sends) return failed_send();
    statuses.push_back(status);
    backend_script().events.push_back(!status.active       ? "status stop"
                                      : status.stream_reset ? "status reset"
                                                            : "status");
    return {};
  }
  // Tests set failed directly, or failed_send sets it, to make the pipeline behave as if the
  // sending worker had died.
  bool worker_failed() const override { return failed; }

  bool fail_sends = false;
  bool failed = false;
  std::vector<VideoStatus> statuses;
  std::vector<AccessUnitInfo> units;

 private:
  Result<> failed_send() {
    failed = true;
    backend_script().events.push_back("send failed");
    return fail("pipe broke");
  }
};

// The log without the engine's lines and the stage line.
std::string own_lines(const std::string& log) {
  // Keeps only the pipeline's own lines: those starting with "[KMS] " or "stage " are dropped, and
  // a last line with no newline is kept up to the end of the log.
  std::string own;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string line = log.substr(start, end - start);
    if (!line.starts_with("[KMS] ") && !line.starts_with("stage ")) own += line;
    start = end;
  }
  return own;
}

// One four-byte start code followed by a single unit and no parameter sets, so the units it yields
// are never flagged " sets". The key-frame flag is set separately.
ScriptedFrame data_frame(bool keyframe = false) {
  return frame_with({0, 0, 0, 1, 0x65, 0x88, 0x84}, keyframe);
}
// A frame that carries only a backend status and no bytes, used to drive reopen and failure paths.
ScriptedFrame status_frame(int32_t status) { return ScriptedFrame{status, {}}; }

class CapturePipelineTest : public test::DisplayFixture {
 protected:
  // Unsetting the environment variable leaves the encoder choice to the backend tables. Resetting
  // the shared script keeps one test's events, frames and counters out of the next. The 42 given
  // to lit reappears in every expected open event.
  void SetUp() override {
    DisplayFixture::SetUp();
    ::unsetenv("CORVANE_ENCODER");
    backend_script() = test::BackendScript{};
    lit("HDMI-A-1", 42);
  }

  CapturePipeline& pipeline() {
    if (!pipeline_) {
      CapturePipelineSetup setup{sink, video_failure, &clock, tables, root(),
                                 [this](Clock::duration length) {
                                   ++waits;
                                   clock.advance(length);
                                   return true;
                                 }};
      pipeline_.emplace(std::move(setup));
    }
    return *pipeline_;
  }

  // Codec 0 opens H.264 and codec 1 HEVC in these tests. A kbps or fps of 0 asks for nothing, as
  // the no_request case shows.
  static VideoRequest request(uint8_t codec = 0, uint32_t kbps = 0, uint32_t fps = 0) {
    VideoRequest request{"card0-HDMI-A-1", 1920, 1080, {}};
    request.config = VideoConfig{true, 0, codec, 1920, 1080, kbps, fps};
    return request;
  }

  void configure(const VideoRequest& wanted = request()) {
    auto configured = pipeline().configure(wanted);
    ASSERT_TRUE(configured.has_value()) << configured.error().message;
  }

  // The clock moves before each tick, so the first tick already sees step time gone by. A step of
  // 0 ticks again at the same instant.
  void tick_every(Clock::duration step, int times) {
    for (int i = 0; i < times; ++i) {
      clock.advance(step);
      pipeline().tick();
    }
  }

  std::vector<std::string>& events() { return backend_script().events; }
  // Gives "" when no failure has been stored.
  std::string stored_failure() const { return video_failure->stored().value_or(""); }

  test::StderrCapture log;
  test::SimulatedClock clock;
  std::shared_ptr<RecordingVideoSink> sink = std::make_shared<RecordingVideoSink>();
  std::shared_ptr<FailureSlot> video_failure = std::make_shared<FailureSlot>();
  // Both GPU slots use the scripted backend and the third slot is empty, which is why the default
  // opens name h264_vaapi.
  BackendTables tables{&scripted_backend, &scripted_backend, nullptr};
  int waits = 0;

 private:
  std::optional<CapturePipeline> pipeline_;
};

// Four display sizes pin the default bit-rate table. 5097 at 1920×1080 is the default the other
// tests expect.
TEST(DefaultBitRate, FollowsTheTableAndItsLift) {
  EXPECT_EQ(default_kbps(1280, 720), 3600u);
  EXPECT_EQ(default_kbps(1920, 1080), 5097u);
  EXPECT_EQ(default_kbps(3840, 2160), 10125u);
  EXPECT_EQ(default_kbps(640, 480), 1440u);
}

struct RateCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint32_t kbps;
  uint32_t fps;
  // returned is configure's result. reported_target and reported_fps are 0 when nothing was asked
  // for.
  const char* opened;  // fps and kbps given to open
  uint32_t returned;
  uint32_t reported_target;
  uint32_t reported_fps;
};

class PipelineRates : public CapturePipelineTest, public testing::WithParamInterface<RateCase> {};

TEST_P(PipelineRates, OpensAndReportsTheRequestedRates) {
  const RateCase& c = GetParam();
  VideoRequest wanted = request(0, c.kbps, c.fps);
  wanted.display_width = c.width;
  wanted.display_height = c.height;
  auto configured = pipeline().configure(wanted);
  ASSERT_TRUE(configured.has_value()) << configured.error().message;
  EXPECT_EQ(*configured, c.returned);
  // A configure produces exactly two events: the open and its announcement.
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0], std::string("open#1 /dev/dri/card0 42 h264_vaapi ") + c.opened + " 65535");
  ASSERT_EQ(sink->statuses.size(), 1u);
  const VideoStatus& status = sink->statuses[0];
  EXPECT_TRUE(status.active);
  EXPECT_TRUE(status.stream_reset);
  EXPECT_EQ(status.codec, 0);
  EXPECT_EQ(status.width, 1920u);
  EXPECT_EQ(status.height, 1080u);
  // The frame rate reported is 120 whatever fps was asked for. A lower request shows up only in
  // maximum_fps.
  EXPECT_EQ(status.frame_rate, 120u);
  EXPECT_EQ(status.default_kbps, default_kbps(c.width, c.height));
  EXPECT_EQ(status.target_kbps, c.reported_target);
  EXPECT_EQ(status.maximum_fps, c.reported_fps);
}

// 20000 kbps is capped at 10194 = 2×5097. A request of 120 or 240 fps opens at 120 and reports
// maximum_fps 0, while 60 fps opens at 60 and reports 60. A 1280×720 display defaults to 3600
// kbps.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineRates,
    testing::Values(RateCase{"no_request", 1920, 1080, 0, 0, "120 5097", 5097, 0, 0},
                    RateCase{"kbps_capped_at_twice_default", 1920, 1080, 20000, 0, "120 10194",
                             10194, 10194, 0},
                    RateCase{"kbps_below_cap", 1920, 1080, 3000, 0, "120 3000", 3000, 3000, 0},
                    RateCase{"fps_120_is_native", 1920, 1080, 0, 120, "120 5097", 5097, 0, 0},
                    RateCase{"fps_240_is_native", 1920, 1080, 0, 240, "120 5097", 5097, 0, 0},
                    RateCase{"fps_60", 1920, 1080, 0, 60, "60 5097", 5097, 0, 60},
                    RateCase{"small_display", 1280, 720, 0, 0, "120 3600", 3600, 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct OpenWindowCase {
  const char* name;
  int32_t refusal;
  Clock::duration refused_for;
  const char* error;  // "" when configure succeeds
  Clock::duration least;
  Clock::duration most;
};

class OpenWindow : public CapturePipelineTest,
                   public testing::WithParamInterface<OpenWindowCase> {};

// Only "nothing scanned out" is waited through, in 250 ms steps that keep
// the command channel served.
TEST_P(OpenWindow, RetriesOnlyWhileNothingIsScannedOut) {
  // The open is refused with c.refusal until simulated time reaches refused_for, and succeeds
  // after that.
  const OpenWindowCase& c = GetParam();
  backend_script().open_result = [&](const std::string&, const std::string&) {
    return clock.elapsed() < c.refused_for ? c.refusal : 0;
  };
  auto configured = pipeline().configure(request());
  // A non-empty error names a case where configure must fail, store that message and leave no
  // session.
  if (*c.error) {
    ASSERT_FALSE(configured.has_value());
    EXPECT_EQ(configured.error().message, c.error);
    EXPECT_EQ(stored_failure(), c.error);
    EXPECT_FALSE(pipeline().has_session());
  } else {
    ASSERT_TRUE(configured.has_value()) << configured.error().message;
    EXPECT_EQ(backend_script().sessions_opened, 1);
    EXPECT_TRUE(pipeline().has_session());
  }
  EXPECT_GE(clock.elapsed(), c.least);
  EXPECT_LE(clock.elapsed(), c.most);
  // Elapsed time must equal waits × open_retry_pause, so every second of the retry window passed
  // through the wait callback, with no silent sleeping.
  EXPECT_EQ(clock.elapsed(), waits * open_retry_pause) << "every pause served the channel";
}

// Refusal 4 is retried: it opens between 3 s and 3.25 s once it clears, and gives up at 8 s to
// 8.25 s if it never clears. Refusal 3 fails at once without waiting.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenWindow,
    testing::Values(OpenWindowCase{"scanned_out_after_3s", 4, 3s, "", 3s, 3250ms},
                    OpenWindowCase{"never_scanned_out", 4, 1h, "no display is being scanned out",
                                   8s, 8250ms},
                    OpenWindowCase{"helper_refused_at_once", 3, 1h,
                                   "scanwell-helper is not installed, or this account may not "
                                   "run it",
                                   0s, 0s}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An unknown display name fails before any backend call, so no event is recorded.
TEST_F(CapturePipelineTest, AnUnknownDisplayIsUnavailable) {
  VideoRequest wanted = request();
  wanted.display_name = "card0-DP-9";
  auto configured = pipeline().configure(wanted);
  ASSERT_FALSE(configured.has_value());
  EXPECT_EQ(configured.error().message, "capture display card0-DP-9 is unavailable");
  EXPECT_EQ(stored_failure(), "capture display card0-DP-9 is unavailable");
  EXPECT_TRUE(events().empty());
}

struct FallbackCase {
  const char* name;
  BackendTables tables;
  const char* line;
  const char* encoder;
};

class HevcFallback : public CapturePipelineTest,
                     public testing::WithParamInterface<FallbackCase> {};

// The line names the HEVC encoder that would not open: the GPU's, or the
// software one when that was what was tried.
TEST_P(HevcFallback, FallsBackToH264AndSaysSo) {
  const FallbackCase& c = GetParam();
  tables = c.tables;
  // Any encoder whose name starts with "hevc" is refused with 6, while H.264 opens normally.
  backend_script().open_result = [](const std::string&, const std::string& encoder) {
    return encoder.starts_with("hevc") ? 6 : 0;
  };
  configure(request(1));
  // Exactly one line of the pipeline's own appears, naming the refused HEVC encoder.
  EXPECT_EQ(own_lines(log.text()), std::string(c.line) + " unavailable; falling back to H.264\n");
  EXPECT_EQ(pipeline().encoder().value_or(""), c.encoder);
  ASSERT_EQ(sink->statuses.size(), 1u);
  EXPECT_EQ(sink->statuses[0].codec, 0);
}

// With the GPU tables the fallback goes from hevc_vaapi to h264_vaapi. With only the software slot
// it goes from libx265 to libx264. Either way the announced codec is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HevcFallback,
    testing::Values(FallbackCase{"gpu", {&scripted_backend, &scripted_backend, nullptr},
                                 "hevc_vaapi", "h264_vaapi"},
                    FallbackCase{"software", {nullptr, nullptr, &scripted_backend}, "libx265",
                                 "libx264"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A second configure opens session #2 and announces its reset before closing #1, so the KVM never
// sees a gap. Only one session is left open.
TEST_F(CapturePipelineTest, ANewSessionIsAnnouncedBeforeTheOldOneCloses) {
  configure();
  configure();
  std::vector<std::string> expected{"open#1 /dev/dri/card0 42 h264_vaapi 120 5097 65535",
                                    "status reset",
                                    "open#2 /dev/dri/card0 42 h264_vaapi 120 5097 65535",
                                    "status reset", "close#1"};
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(backend_script().sessions_open, 1);
}

// Session #2 opens, its announcement fails, and #2 is closed. Session #1 is still the running one.
TEST_F(CapturePipelineTest, AFailedAnnouncementClosesTheNewSessionAndKeepsTheOld) {
  configure();
  sink->fail_sends = true;
  auto configured = pipeline().configure(request());
  ASSERT_FALSE(configured.has_value());
  EXPECT_EQ(configured.error().message, "pipe broke");
  EXPECT_EQ(events().back(), "close#2");
  EXPECT_EQ(events()[events().size() - 2], "send failed");
  EXPECT_EQ(backend_script().sessions_open, 1);
  EXPECT_TRUE(pipeline().has_session());
}

// The running session keeps its own codec when a configure for HEVC fails:
// its H.264 parameter sets are still found.
TEST_F(CapturePipelineTest, AFailedConfigureLeavesTheRunningStreamAsItWas) {
  // After the failed HEVC configure, an H.264 key frame must still be flagged " sets". Read as
  // HEVC, its 0x67 and 0x68 units would not count (see the annex_b cases).
  configure();
  backend_script().open_result = [](const std::string&, const std::string&) { return 7; };
  ASSERT_FALSE(pipeline().configure(request(1)).has_value());
  backend_script().frames = {
      frame_with({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88}, true)};
  tick_every(10ms, 1);
  EXPECT_EQ(events().back(), "unit key sets");
}

TEST_F(CapturePipelineTest, KeyFrameRequestsWithin700msOfTheLastKeyFrameAreIgnored) {
  configure();
  backend_script().frames = {data_frame(true), data_frame(), data_frame(), data_frame()};
  // This request comes before any key frame, so it is served on the first tick, at 10 ms, which
  // becomes the last key frame.
  pipeline().request_keyframe();  // before any key frame
  tick_every(10ms, 1);
  EXPECT_EQ(events().back(), "unit key");
  EXPECT_EQ(events()[events().size() - 2], "encode#1 key");

  // At 699 ms a plain encode shows that the served request was cleared, not held.
  tick_every(689ms, 1);  // a key frame 699 ms ago in the next request
  EXPECT_EQ(events()[events().size() - 2], "encode#1") << "served, the request is cleared";
  clock.advance(10ms);
  // At 709 ms, 699 ms after the key frame, the request is dropped.
  pipeline().request_keyframe();
  tick_every(0ms, 1);
  EXPECT_EQ(events()[events().size() - 2], "encode#1");

  clock.advance(1ms);
  // At 710 ms, exactly 700 ms after, the request is honoured, so the window excludes 700 ms
  // itself.
  pipeline().request_keyframe();
  tick_every(0ms, 1);
  EXPECT_EQ(events()[events().size() - 2], "encode#1 key");
}

// A request made while the sink has failed is dropped, not kept for later. Once failed is set
// again, a tick produces no events.
TEST_F(CapturePipelineTest, NothingHappensOnceASendHasFailed) {
  configure();
  sink->failed = true;
  pipeline().request_keyframe();
  auto before = clock.elapsed();
  sink->failed = false;
  backend_script().frames = {data_frame()};
  tick_every(0ms, 1);
  EXPECT_EQ(events().back(), "unit") << "the request was ignored";
  sink->failed = true;
  events().clear();
  tick_every(0ms, 1);
  EXPECT_TRUE(events().empty());
  // Both ticks use a zero step, so the 100 ms can only have come through the pipeline's wait
  // callback.
  EXPECT_EQ(clock.elapsed() - before, 100ms);
}

struct OutcomeCase {
  const char* name;
  std::vector<int32_t> script;  // 100: a frame that sends data
  Clock::duration step;
  int ticks;
  const char* lines;
  const char* failure;  // "" for none
  bool session_open;
};

class FrameOutcomes : public CapturePipelineTest,
                      public testing::WithParamInterface<OutcomeCase> {};

// Each script value of 100 becomes a data frame, and any other value becomes a status-only frame
// with that status.
TEST_P(FrameOutcomes, ReopenOrGiveUp) {
  const OutcomeCase& c = GetParam();
  configure();
  for (int32_t status : c.script) {
    backend_script().frames.push_back(status == 100 ? data_frame() : status_frame(status));
  }
  tick_every(c.step, c.ticks);
  EXPECT_EQ(own_lines(log.text()), c.lines);
  EXPECT_EQ(stored_failure(), c.failure);
  EXPECT_EQ(pipeline().has_session(), c.session_open);
  EXPECT_EQ(backend_script().sessions_open, c.session_open ? 1 : 0);
}

// Counted reopens are numbered out of three. The fourth failure in a row ends the stream.
constexpr const char* interrupted123 =
    "kms capture interrupted; reopening (attempt 1/3)\n"
    "kms capture interrupted; reopening (attempt 2/3)\n"
    "kms capture interrupted; reopening (attempt 3/3)\n";
// Scan-out changes reopen without counting toward the three attempts.
constexpr const char* changed = "kms scanout changed; reopening\n";

// Status 2 reopens uncounted, -1 reopens counted, and a frame in between resets the count. Status
// 3 recreates the encoder and -7 fails at once. With 100 ms steps, 101 ticks reach 10.1 s and one
// stall. With 1 s steps, stalls at 10, 20 and 30 s are followed by giving up. In the last case
// ticks at 2, 4, 6 and 8 s report changes, 10 s hits the first stall deadline, and 12 s reports a
// change again.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameOutcomes,
    testing::Values(
        OutcomeCase{"scanout_changes_with_frames_between", {2, 100, 2, 100, 2, 100}, 10ms, 6,
                    "kms scanout changed; reopening\n"
                    "kms scanout changed; reopening\n"
                    "kms scanout changed; reopening\n",
                    "", true},
        OutcomeCase{"grab_fails_four_times", {-1, -1, -1, -1}, 10ms, 4, interrupted123,
                    "kms capture grab failed after 3 reopen attempts", false},
        OutcomeCase{"frames_between_failed_grabs_reset_the_count",
                    {-1, 100, -1, 100, -1, 100, -1, 100},
                    10ms,
                    8,
                    "kms capture interrupted; reopening (attempt 1/3)\n"
                    "kms capture interrupted; reopening (attempt 1/3)\n"
                    "kms capture interrupted; reopening (attempt 1/3)\n"
                    "kms capture interrupted; reopening (attempt 1/3)\n",
                    "", true},
        OutcomeCase{"encoder_refuses_its_rate", {3}, 10ms, 1,
                    "kms encoder refused its new rate; recreating it\n", "", true},
        OutcomeCase{"fatal_status", {-7}, 10ms, 1, "", "kms capture/encode failed: -7", false},
        OutcomeCase{"nothing_produced_for_10s", {}, 100ms, 101,
                    "kms capture stalled; reopening (attempt 1/3)\n", "", true},
        OutcomeCase{"nothing_produced_ever", {}, 1s, 60,
                    "kms capture stalled; reopening (attempt 1/3)\n"
                    "kms capture stalled; reopening (attempt 2/3)\n"
                    "kms capture stalled; reopening (attempt 3/3)\n",
                    "kms capture produced no frame within 10s after 3 reopen attempts", false},
        // Uncounted reopens keep the stall deadline, so a scan-out that
        // keeps changing without a frame still runs into it; the counted
        // reopen then starts a new one.
        OutcomeCase{"scanout_changes_without_frames", {2, 2, 2, 2, 2, 2}, 2s, 6,
                    "kms scanout changed; reopening\n"
                    "kms scanout changed; reopening\n"
                    "kms scanout changed; reopening\n"
                    "kms scanout changed; reopening\n"
                    "kms capture stalled; reopening (attempt 1/3)\n"
                    "kms scanout changed; reopening\n",
                    "", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CapturePipelineTest, AReopenedSessionIsAnnouncedAndStartsWithAKeyFrame) {
  configure();
  backend_script().frames = {status_frame(2), data_frame(true)};
  tick_every(10ms, 2);
  std::vector<std::string> expected{"open#1 /dev/dri/card0 42 h264_vaapi 120 5097 65535",
                                    "status reset",
                                    "encode#1",
                                    "close#1",
                                    "open#2 /dev/dri/card0 42 h264_vaapi 120 5097 65535",
                                    "status reset",
                                    "encode#2 key",
                                    "unit key"};
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(log.text(), changed);
}

// When the reopen itself is refused with 1, its message is stored and the session is gone.
TEST_F(CapturePipelineTest, AFailedReopenEndsTheStream) {
  configure();
  backend_script().frames = {status_frame(-1)};
  backend_script().open_result = [](const std::string&, const std::string&) { return 1; };
  tick_every(10ms, 1);
  EXPECT_EQ(stored_failure(),
            "could not reopen KMS capture: libscanwell is not installed, or is not the version "
            "this sender was built against");
  EXPECT_FALSE(pipeline().has_session());
}

// Frames and idle periods of every session count into one window.
TEST_F(CapturePipelineTest, WritesTheStageLineEveryFiveSeconds) {
  // The status-2 reopen falls inside the window, and the single stage line counts frames from both
  // sessions.
  configure();
  backend_script().frames = {data_frame(true), data_frame(), status_frame(2), data_frame()};
  tick_every(1s, 5);
  EXPECT_EQ(log.text(),
            "kms scanout changed; reopening\n"
            "stage window=5.1s fresh=3 cursor=0 idle=1 capped=0 late=0 kf=1 fps=0.6 kbps=0 "
            "cap[p50=0.00 p95=0.00 max=0.00] conv[p50=0.00 p95=0.00 max=0.00] "
            "enc[p50=0.00 p95=0.00 max=0.00] usb[p50=0.00 p95=0.00 max=0.00] "
            "gap[p50=1000.00 p95=2100.00 max=2100.00]\n");
}

struct RetargetCase {
  const char* name;
  int32_t set_rate_result;
  bool stream_reset;
  const char* line;
  std::vector<std::string> events;
};

class Retarget : public CapturePipelineTest, public testing::WithParamInterface<RetargetCase> {};

// Retarget first asks for set_rate. Result 0 changes the rate in place with a plain status. -1
// opens a new session at 60 fps and 3000 kbps, announces a reset, then closes #1. The default
// stays 5097 in both cases.
TEST_P(Retarget, ChangesTheRatesInPlaceOrAnew) {
  const RetargetCase& c = GetParam();
  configure();
  events().clear();
  backend_script().set_rate_result = c.set_rate_result;
  auto retargeted = pipeline().retarget(VideoConfig{true, 0, 0, 1920, 1080, 3000, 60});
  ASSERT_TRUE(retargeted.has_value()) << retargeted.error().message;
  EXPECT_EQ(*retargeted, c.stream_reset);
  EXPECT_EQ(log.text(), std::string(c.line) + "\n");
  EXPECT_EQ(events(), c.events);
  const VideoStatus& status = sink->statuses.back();
  EXPECT_EQ(status.stream_reset, c.stream_reset);
  EXPECT_EQ(status.target_kbps, 3000u);
  EXPECT_EQ(status.maximum_fps, 60u);
  EXPECT_EQ(status.default_kbps, 5097u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Retarget,
    testing::Values(
        RetargetCase{"in_place",
                     0,
                     false,
                     "kms encoder changed its rate in place: 3000 kbps at 60 fps",
                     {"set_rate#1 60 3000", "status"}},
        RetargetCase{"anew",
                     -1,
                     true,
                     "kms encoder cannot change its rate in place; recreating it",
                     {"set_rate#1 60 3000", "open#2 /dev/dri/card0 42 h264_vaapi 60 3000 65535",
                      "status reset", "close#1"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// set_rate fails and the replacement open is refused with 6, so retarget fails with the GPU
// encoder message. The original session stays open.
TEST_F(CapturePipelineTest, AFailedRetargetKeepsTheOldSession) {
  configure();
  backend_script().set_rate_result = -1;
  backend_script().open_result = [](const std::string&, const std::string&) { return 6; };
  auto retargeted = pipeline().retarget(VideoConfig{true, 0, 0, 1920, 1080, 3000, 60});
  ASSERT_FALSE(retargeted.has_value());
  EXPECT_EQ(retargeted.error().message, "the GPU's hardware encoder would not open");
  EXPECT_EQ(stored_failure(), "the GPU's hardware encoder would not open");
  EXPECT_EQ(backend_script().sessions_open, 1);
}

TEST_F(CapturePipelineTest, StoppingClosesTheSessionAndSaysInactive) {
  configure();
  // The three arguments come back as the status's layout, codec and code. Width and frame rate are
  // zeroed, and close#1 comes before the stop status.
  ASSERT_TRUE(pipeline().stop_video(1, 1, 1).has_value());
  EXPECT_EQ(events().back(), "status stop");
  EXPECT_EQ(events()[events().size() - 2], "close#1");
  const VideoStatus& status = sink->statuses.back();
  EXPECT_EQ(status.layout, 1);
  EXPECT_EQ(status.codec, 1);
  EXPECT_TRUE(status.stream_reset);
  EXPECT_EQ(status.width, 0u);
  EXPECT_EQ(status.frame_rate, 0u);
  EXPECT_EQ(status.code, 1u);
  // Without a stall deadline, an idle pipeline stays quiet.
  tick_every(1min, 1);
  EXPECT_EQ(log.text(), "");
}

// The -7 failure is stored first. The later unknown-display failure leaves it in place.
TEST_F(CapturePipelineTest, OnlyTheFirstFailureStays) {
  configure();
  backend_script().frames = {status_frame(-7)};
  tick_every(10ms, 1);
  VideoRequest wanted = request();
  wanted.display_name = "card0-DP-9";
  EXPECT_FALSE(pipeline().configure(wanted).has_value());
  EXPECT_EQ(stored_failure(), "kms capture/encode failed: -7");
}

struct RealEncoderCase {
  const char* name;
  uint8_t codec;
  const char* encoder;
};

class RealEncoderOutput : public CapturePipelineTest,
                          public testing::WithParamInterface<RealEncoderCase> {};

// Key frames of libx264 and libx265 carry their parameter sets in the same
// packet; the frames between carry none.
TEST_P(RealEncoderOutput, FlagsParameterSetsOnKeyFramesOnly) {
  const RealEncoderCase& c = GetParam();
  // Only the software slot is filled, so libx264 or libx265 encodes the fake's moving 320×240
  // frames.
  tables = BackendTables{nullptr, nullptr, &software_backend};
  fake->frame.width = 320;
  fake->frame.height = 240;
  fake->frame.moving = true;
  configure(request(c.codec));
  EXPECT_EQ(pipeline().encoder().value_or(""), c.encoder);
  // Three ticks give the first key frame and two plain frames. The 1 s advance puts the requested
  // fourth frame past the 700 ms key-frame window.
  for (int i = 0; i < 3; ++i) pipeline().tick();
  clock.advance(1s);
  pipeline().request_keyframe();
  pipeline().tick();
  ASSERT_EQ(sink->units.size(), 4u);
  for (size_t i = 0; i < sink->units.size(); ++i) {
    bool key = i == 0 || i == 3;
    EXPECT_EQ(sink->units[i].keyframe, key) << "unit " << i;
    EXPECT_EQ(sink->units[i].parameter_sets, key) << "unit " << i;
  }
}

// Codec 0 selects libx264 and codec 1 selects libx265.
INSTANTIATE_TEST_SUITE_P(Cases, RealEncoderOutput,
                         testing::Values(RealEncoderCase{"h264", 0, "libx264"},
                                         RealEncoderCase{"hevc", 1, "libx265"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace corvane
