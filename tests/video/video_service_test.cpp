// The video service of a served session: the run loop against the
// simulated KVM, the writer thread's real capture pipeline on a scripted
// backend, displays from a fixture tree, and simulated time for the run
// loop's waits. What the KVM gets is read back as it arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "loop/kvm_fixture.hpp"
#include "session/run_loop.hpp"
#include "video/display_fixture.hpp"
#include "video/service/offer_video.hpp"
#include "video/scripted_backend.hpp"
#include "wire/catalogue.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::backend_script;
using test::backend_script_mutex;

// Simulated time for the run loop that still leaves the other threads
// their turn: a wait blocks for real until it is woken or a short real
// slice passes, and only then moves the clock on to its deadline. So a
// 15 s limit passes in well under a second, yet a reply that is on its way
// is taken when it comes.
class PatientClock final : public Clock {
 public:
  // Simulated now is the real start plus an atomic offset in the duration's ticks, so any thread
  // may read it.
  time_point now() override { return start_ + duration(offset_.load()); }
  void sleep_for(duration length) override {
    // A sleep costs one real 2 ms slice and then moves simulated time forward by the full length
    // asked.
    std::this_thread::sleep_for(real_slice);
    offset_ += length.count();
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                  time_point deadline) override {
    // A deadline already reached returns at once without touching the clock.
    if (deadline <= now()) return;
    // A wake inside the slice returns without advancing time, so the caller re-checks its
    // condition at the present simulated moment.
    if (condition.wait_for(lock, real_slice) == std::cv_status::no_timeout) return;
    auto current = now();
    // The clock only moves forward: if another thread has already passed this deadline, nothing is
    // added.
    if (deadline > current) offset_ += (deadline - current).count();
  }
  duration elapsed() const { return duration(offset_.load()); }

 private:
  static constexpr std::chrono::milliseconds real_slice{2};
  time_point start_ = std::chrono::steady_clock::now();
  // Atomic because the run loop's thread advances it while the test thread reads elapsed().
  std::atomic<duration::rep> offset_{0};
};

// Reads a little-endian 32-bit word starting at the given byte offset.
uint32_t u32_at(const test::Bytes& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

// What the KVM got about video, one word per message: "offer 1 3840x2160
// 120", "withdrawn", "status active reset 1920x1080 codec 0 target 0",
// "status stop reason 0", "unit".
std::vector<std::string> video_trace(const std::vector<test::KvmFrame>& frames) {
  std::vector<std::string> trace;
  for (const auto& frame : frames) {
    const auto& p = frame.payload;
    // In a video_state message, a first word of 0 means withdrawn; otherwise the first word is
    // printed, whose bit 2 the mode test checks, then two words joined by x, then a fourth.
    if (frame.id() == message::video_state) {
      if (u32_at(p, 0) == 0) {
        trace.push_back("withdrawn");
      } else {
        trace.push_back("offer " + std::to_string(u32_at(p, 0)) + " " +
                        std::to_string(u32_at(p, 4)) + "x" + std::to_string(u32_at(p, 8)) + " " +
                        std::to_string(u32_at(p, 12)));
      }
    } else if (frame.id() == message::video_status) {
      // Byte 0 of a status is zero for a stop, whose reason is the word at offset 28; otherwise
      // byte 3 marks a reset, byte 2 is the codec and the word at 20 is the target.
      if (p[0] == 0) {
        trace.push_back("status stop reason " + std::to_string(u32_at(p, 28)));
      } else {
        trace.push_back(std::string("status active") + (p[3] ? " reset " : " ") +
                        std::to_string(u32_at(p, 4)) + "x" + std::to_string(u32_at(p, 8)) +
                        " codec " + std::to_string(p[2]) + " target " +
                        std::to_string(u32_at(p, 20)));
      }
    } else if (frame.id() == message::video_access_unit) {
      // Consecutive access units collapse into one "unit", so the trace counts runs of units, not
      // units.
      if (trace.empty() || trace.back() != "unit") trace.push_back("unit");
    }
  }
  return trace;
}

struct Config {
  bool enabled = true;
  uint8_t layout = 1;
  uint8_t codec = 0;
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t kbps = 0;
  uint32_t fps = 0;
};

test::Bytes config_payload(const Config& c) {
  // Four header bytes (enabled, layout, codec, a zero), then width, height, kbps and fps as
  // little-endian words: 20 bytes in all.
  test::Bytes bytes{uint8_t(c.enabled), c.layout, c.codec, 0};
  for (uint32_t value : {c.width, c.height, c.kbps, c.fps}) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(value >> shift));
  }
  return bytes;
}

class VideoServiceTest : public test::DisplayFixture, protected test::KvmFixture {
 protected:
  void SetUp() override {
    DisplayFixture::SetUp();
    // Connector 42 is the id the writer passes to open, as in "open#1 /dev/dri/card0 42".
    lit("HDMI-A-1", 42);
    kvm_edid("card0-HDMI-A-1");
    // The script is a static that outlives each test, so every test starts from a fresh one; the 1
    // ms idle pause keeps a writer with nothing queued from spinning.
    std::lock_guard lock(backend_script_mutex());
    backend_script() = test::BackendScript{};
    backend_script().idle_pause = 1ms;
    ::unsetenv("CORVANE_KMS_HEVC");
    ::unsetenv("CORVANE_ENCODER");
  }
  void TearDown() override { finish(); }

  void start(std::function<std::expected<std::string, CaptureFailure>()> probe = [] {
    return std::string("/dev/dri/card0");
  }, std::optional<std::string> settings = std::nullopt) {
    // Each start plugs a device at a new address, so a test that restarts the loop gets a fresh
    // device.
    device = &plug_approved(next_address++);
    if (settings) {
      device->with_kvm([&](test::SimulatedKvm& kvm) { kvm.handshake.config_json = settings; });
    }
    // Only the first backend slot is filled, with the scripted backend.
    VideoEnvironment video{std::move(probe),
                           BackendTables{&test::scripted_backend, nullptr, nullptr}, root()};
    RunLoopEnvironment environment{host, steady_clock(), clock, services(),
                                   [this] { return candidate_snapshot(host); }, root(),
                                   std::move(video)};
    // The environment is moved into the thread, which runs until the stop flag is set.
    loop = std::thread([this, environment = std::move(environment)]() mutable {
      run_loop(stop, std::move(environment));
    });
  }
  void finish() {
    // Safe to call twice: a test may finish early and TearDown calls it again, joining only when a
    // thread is still running.
    stop->store(true);
    if (loop.joinable()) loop.join();
  }

  // Holds the backend's open, and with it the writer's configure, until the
  // flag it returns is cleared.
  std::shared_ptr<std::atomic<bool>> hold_the_open() {
    // Shared so the lambda stored in the static script keeps the flag alive even after the test's
    // handle is gone.
    auto hold = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard lock(backend_script_mutex());
    backend_script().open_result = [hold](const std::string&, const std::string&) {
      while (hold->load()) std::this_thread::sleep_for(1ms);
      return 0;
    };
    return hold;
  }

  void send_config(const Config& config) {
    device->with_kvm([&](test::SimulatedKvm& kvm) {
      kvm.send_frame(message::video_config, config_payload(config));
    });
  }
  void send_keyframe_request() {
    device->with_kvm([](test::SimulatedKvm& kvm) {
      kvm.send_frame(message::video_request_keyframe, {});
    });
  }
  void script_frames(int count, bool keyframe = false) {
    std::lock_guard lock(backend_script_mutex());
    for (int i = 0; i < count; ++i) {
      // Each frame is one 6-byte packet whose last byte is its index, so the packets differ.
      backend_script().frames.push_back(test::frame_with({0, 0, 0, 1, 0x65, uint8_t(i)}, keyframe));
    }
  }
  std::vector<std::string> trace() { return video_trace(device->received()); }
  size_t count_in_trace(const std::string& word) {
    auto all = trace();
    return size_t(std::ranges::count(all, word));
  }
  // Prefix match: the trace may already have grown past the wanted entries.
  bool trace_reaches(const std::vector<std::string>& wanted) {
    return test::eventually([&] {
      auto all = trace();
      return all.size() >= wanted.size() &&
             std::equal(wanted.begin(), wanted.end(), all.begin());
    });
  }

  // Streams a 1920x1080 display on the KVM's configuration.
  void streaming(const Config& config = {}) {
    start();
    // Exactly one offer must be in before frames are queued and the configuration sent, so the
    // three frames are there when the writer first encodes.
    ASSERT_TRUE(test::eventually([&] { return count_in_trace(offer) == 1; }));
    script_frames(3);
    send_config(config);
    ASSERT_TRUE(test::eventually([&] { return count_in_trace("unit") == 1; })) << log.text();
    // The stream's summary line ends with the native rate, which marks the pipeline as fully
    // started.
    ASSERT_TRUE(log.wait_for(" native_fps=120\n"));
  }

  static constexpr const char* offer = "offer 1 3840x2160 120";
  PatientClock clock;
  StopFlag stop = make_stop_flag();
  test::SimulatedUsbDevice* device = nullptr;
  uint8_t next_address = 2;
  std::thread loop;
};

TEST_F(VideoServiceTest, OffersVideoAndStreamsTheConfiguredDisplayInOrder) {
  streaming();
  // One offer, one reset status at the display's size and one run of units, in that order.
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         offer, "status active reset 1920x1080 codec 0 target 0", "unit"}));
  auto text = log.text();
  EXPECT_NE(text.find("KMS zero-copy capture available on /dev/dri/card0 with h264_vaapi\n"),
            std::string::npos)
      << text;
  // The phases in their order, then the stream's line.
  size_t at = 0;
  for (const char* phase : {"usb_ready", "video_registered", "display_ready", "encoder_ready",
                            "capturer_ready"}) {
    auto found = text.find(std::string("startup phase=") + phase + " elapsed_ms=", at);
    ASSERT_NE(found, std::string::npos) << phase << "\n" << text;
    at = found;
  }
  EXPECT_NE(text.find("usb=Tarvek USB Emulation Device (1d6b:0104) display=1920x1080 "
                      "encoder=h264_vaapi bitrate=5097kbit/s native_fps=120\n",
                      at),
            std::string::npos)
      << text;
  finish();
  // Read after the join, when no thread can touch the script.
  EXPECT_EQ(backend_script().sessions_open, 0) << "the writer closes the stream as it leaves";
}

TEST_F(VideoServiceTest, AKvmThatNeverAnswersIsReportedOnceAndItsLateAnswerStillStartsVideo) {
  start();
  const std::string line =
      "corvane: video not available: the KVM did not answer the video registration\n";
  ASSERT_TRUE(log.wait_for(line));
  // The registration wait is 15 s of simulated time, not real time.
  EXPECT_GE(clock.elapsed(), 15s);
  const auto reported_at = clock.elapsed();
  // Twenty further simulated seconds pass to show the message is not repeated.
  ASSERT_TRUE(test::eventually([&] { return clock.elapsed() >= reported_at + 20s; }));
  EXPECT_EQ(log.count(line), 1u);
  EXPECT_TRUE(device->is_open()) << "the session goes on without video";
  EXPECT_EQ(trace(), std::vector<std::string>{offer});
  script_frames(1);
  send_config({});
  EXPECT_TRUE(trace_reaches({offer, "status active reset 1920x1080 codec 0 target 0", "unit"}))
      << log.text();
}

TEST_F(VideoServiceTest, VideoDisabledFirstIsStoppedAndStartsWhenEnabledWithoutANewOffer) {
  start();
  ASSERT_TRUE(test::eventually([&] { return count_in_trace(offer) == 1; }));
  // Disabled before any stream: the answer is a stop with reason 0 and no active status.
  send_config({.enabled = false});
  ASSERT_TRUE(trace_reaches({offer, "status stop reason 0"}));
  // Time passes with video off: nothing streams.
  const auto stopped_at = clock.elapsed();
  ASSERT_TRUE(test::eventually([&] { return clock.elapsed() >= stopped_at + 3s; }));
  EXPECT_EQ(trace(), (std::vector<std::string>{offer, "status stop reason 0"}));
  script_frames(1);
  // Enabling later starts video on the offer already made.
  send_config({});
  EXPECT_TRUE(trace_reaches({offer, "status stop reason 0",
                             "status active reset 1920x1080 codec 0 target 0", "unit"}))
      << log.text();
  EXPECT_EQ(count_in_trace(offer), 1u);
}

// What a new configuration does to a running 1920x1080 H.264 stream.
struct ChangeCase {
  const char* name;
  Config change;
  int32_t set_rate_result;
  // The status the KVM gets, and whether the backend opened a new session.
  const char* status;
  bool reopened;
};

TEST_F(VideoServiceTest, ChangesOfCodecOrRatesRestartOrRetargetTheStream) {
  // A codec change always opens a new session; a rate change is applied by set_rate, and only a
  // refused set_rate (result 1) falls back to a reset and a new session. A frame-rate change keeps
  // target 0.
  const ChangeCase cases[] = {
      {"codec only: configured anew", {.codec = 1}, 0,
       "status active reset 1920x1080 codec 1 target 0", true},
      {"bit rate, in place", {.kbps = 3000}, 0, "status active 1920x1080 codec 0 target 3000",
       false},
      {"bit rate, encoder refuses", {.kbps = 3000}, 1,
       "status active reset 1920x1080 codec 0 target 3000", true},
      {"frame rate, in place", {.fps = 60}, 0, "status active 1920x1080 codec 0 target 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(backend_script_mutex());
      // Each case starts from a fresh script, so session numbers restart and open#2 can only mean
      // a reopen within this case.
      backend_script() = test::BackendScript{};
      backend_script().idle_pause = 1ms;
      backend_script().set_rate_result = c.set_rate_result;
    }
    streaming();
    send_config(c.change);
    // Four entries: the offer, the first status, the unit run, and the status the change brings.
    ASSERT_TRUE(test::eventually([&] { return trace().size() == 4; })) << log.text();
    EXPECT_EQ(trace()[3], c.status);
    auto events = test::locked_script_events();
    auto reopens = std::ranges::count_if(
        events, [](const std::string& event) { return event.starts_with("open#2"); });
    EXPECT_EQ(reopens, c.reopened ? 1 : 0);
    finish();
    // The joined thread object is replaced and a new stop flag made, because the old one is still
    // set and the next start must run.
    loop = {};
    stop = make_stop_flag();
    device->unplug();
  }
}

TEST_F(VideoServiceTest, AChangedSizeLeadsToAReselectionAtTheNextCheck) {
  streaming();
  send_config({.width = 1280, .height = 720});
  // The requested 1280x720 is not what is streamed: the reconfigure reports the display's own
  // 1920x1080.
  ASSERT_TRUE(log.wait_for("capture display reconfigured: 1920x1080 bitrate=5097kbit/s\n"))
      << log.text();
  EXPECT_TRUE(trace_reaches({offer, "status active reset 1920x1080 codec 0 target 0", "unit",
                             "status active reset 1920x1080 codec 0 target 0"}));
}

TEST_F(VideoServiceTest, AKeyframeRequestReachesTheEncoder) {
  streaming();
  send_keyframe_request();
  EXPECT_TRUE(test::eventually([&] {
    auto events = test::locked_script_events();
    // The request shows as an encode called with force_keyframe set.
    return std::ranges::count(events, "encode#1 key") >= 1;
  }));
}

// The KVM's monitor turned off: the connector stays, but is no longer lit.
TEST_F(VideoServiceTest, ADisplayThatGoesToSleepPausesTheStreamUntilItWakes) {
  streaming();
  // atomic_ref because the fixture's field is read by the loop's display check while the test
  // writes it.
  std::atomic_ref<uint32_t> active(fake->devices[0].displays[0].active);
  active.store(0);
  ASSERT_TRUE(log.wait_for("video paused: display card0-HDMI-A-1 is inactive; waiting for wake\n"))
      << log.text();
  EXPECT_TRUE(trace_reaches({offer, "status active reset 1920x1080 codec 0 target 0", "unit",
                             "status stop reason 1", "withdrawn"}));
  const auto paused_at = clock.elapsed();
  // Six simulated seconds pass with no new offer while the display sleeps.
  ASSERT_TRUE(test::eventually([&] { return clock.elapsed() >= paused_at + 6s; }));
  EXPECT_EQ(count_in_trace(offer), 1u) << "no offer while the display sleeps";
  active.store(1);
  EXPECT_TRUE(test::eventually([&] { return count_in_trace(offer) == 2; }));
  // A pause is not reported as a stop.
  EXPECT_EQ(log.count("corvane: video stopped"), 0u);
}

// The KVM's display unplugged: gone from the list, not merely asleep. The
// once-a-second check misses it long before the stall timeout could, and
// video comes back with the display.
TEST_F(VideoServiceTest, AnUnpluggedDisplayStopsTheStreamUntilADisplayReturns) {
  streaming();
  std::atomic_ref<int> listed(fake->devices[0].count);
  // A count of 0 removes the display from the list, unlike the sleep case, which only clears
  // active.
  listed.store(0);
  ASSERT_TRUE(log.wait_for("corvane: video stopped: KVM display not found; detected: \n"))
      << log.text();
  EXPECT_TRUE(trace_reaches({offer, "status active reset 1920x1080 codec 0 target 0", "unit",
                             "status stop reason 0", "withdrawn"}));
  const auto stopped_at = clock.elapsed();
  ASSERT_TRUE(test::eventually([&] { return clock.elapsed() >= stopped_at + 6s; }));
  EXPECT_EQ(count_in_trace(offer), 1u) << "no offer while no display is there";
  EXPECT_TRUE(device->is_open()) << "the session outlives the stream";

  listed.store(1);
  // The offer is made again once the display is listed again; a new configuration then starts a
  // fresh stream.
  ASSERT_TRUE(test::eventually([&] { return count_in_trace(offer) == 2; }));
  script_frames(1);
  send_config({});
  EXPECT_TRUE(trace_reaches({offer, "status active reset 1920x1080 codec 0 target 0", "unit",
                             "status stop reason 0", "withdrawn", offer,
                             "status active reset 1920x1080 codec 0 target 0", "unit"}))
      << log.text();
  EXPECT_EQ(log.count("video paused"), 0u);
  EXPECT_EQ(log.count("kms capture"), 0u) << "the display check, not a stall, ended the stream";
}

// Bit 2 of the offer follows the session setting.
struct ModeBitCase {
  const char* name;
  const char* settings;
  const char* offer;
};

class OfferModeBit : public VideoServiceTest, public testing::WithParamInterface<ModeBitCase> {};

TEST_P(OfferModeBit, FollowsDisplayModeBySender) {
  // The settings replace the handshake's configuration JSON before the loop starts.
  start([] { return std::string("/dev/dri/card0"); }, GetParam().settings);
  EXPECT_TRUE(trace_reaches({GetParam().offer})) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfferModeBit,
    testing::Values(
        ModeBitCase{"set",
                    R"({"terminal_enabled":true,"files_enabled":false,)"
                    R"("display_mode_by_sender":true})",
                    "offer 5 3840x2160 120"},
        ModeBitCase{"clear",
                    R"({"terminal_enabled":true,"files_enabled":false,)"
                    R"("display_mode_by_sender":false})",
                    "offer 1 3840x2160 120"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The pipeline's own failure ends the stream, not the session.
TEST_F(VideoServiceTest, AVideoFailureStopsWithdrawsAndOffersAgain) {
  streaming();
  {
    std::lock_guard lock(backend_script_mutex());
    // A frame with status -7 and no packets makes the encode fail without sending anything.
    backend_script().frames.push_back(test::ScriptedFrame{-7, {}});
  }
  EXPECT_TRUE(trace_reaches({offer, "status active reset 1920x1080 codec 0 target 0", "unit",
                             "status stop reason 0", "withdrawn", offer}))
      << log.text();
  EXPECT_EQ(log.count("corvane: video stopped: kms capture/encode failed: -7\n"), 1u);
  EXPECT_TRUE(device->is_open());
}

// A status that fails its checks is the writer's failure, which ends the
// session.
TEST_F(VideoServiceTest, AWriterFailureEndsTheSession) {
  {
    std::lock_guard lock(backend_script_mutex());
    // With width 0, get_size reports 0x1080, which the writer rejects.
    backend_script().width = 0;
  }
  start();
  ASSERT_TRUE(test::eventually([&] { return count_in_trace(offer) == 1; }));
  send_config({});
  ASSERT_TRUE(log.wait_for("corvane: invalid display resolution: 0x1080\n")) << log.text();
  EXPECT_EQ(log.count("USB writer failed: invalid display resolution: 0x1080\n"), 1u);
  // The failure comes before any status is sent.
  EXPECT_FALSE(test::KvmFixture::received(*device, message::video_status));
}

TEST_F(VideoServiceTest, AWriterThatDoesNotAnswerStopsTheStream) {
  // The open is held, so the writer never finishes the configure.
  auto hold = hold_the_open();
  start();
  ASSERT_TRUE(test::eventually([&] { return count_in_trace(offer) == 1; }));
  const auto configured_at = clock.elapsed();
  send_config({});
  EXPECT_TRUE(log.wait_for("corvane: video stopped: the USB writer did not answer\n"))
      << log.text();
  // The run loop gives up on the writer only after 15 s of simulated time.
  EXPECT_GE(clock.elapsed() - configured_at, 15s);
  // Releases the open so the writer thread can leave before TearDown stops the loop.
  hold->store(false);
}

// What the KVM asks while the writer is still busy with a configure is
// applied once the configure is done, in the order it was asked.
TEST_F(VideoServiceTest, EventsDuringAConfigureWaitAreHandledAfterItInOrder) {
  auto hold = hold_the_open();
  start();
  ASSERT_TRUE(test::eventually([&] { return count_in_trace(offer) == 1; }));
  send_config({});
  // display_ready is logged but encoder_ready is not yet, so the writer is stuck in the held open
  // when the next events arrive.
  ASSERT_TRUE(log.wait_for("startup phase=display_ready"));
  send_keyframe_request();
  send_config({.kbps = 3000});
  const auto asked_at = clock.elapsed();
  // A simulated second passes with both events queued, well short of the 15 s that ends the
  // stream.
  ASSERT_TRUE(test::eventually([&] { return clock.elapsed() >= asked_at + 1s; }));
  hold->store(false);
  ASSERT_TRUE(test::eventually([&] {
    auto events = test::locked_script_events();
    // Applied exactly once, at the native 120 fps with the new 3000 kbit/s.
    return std::ranges::count(events, "set_rate#1 120 3000") == 1;
  })) << log.text();
  // The request only marks the frames until a key frame goes out, which
  // the writer may encode before or after it takes the retarget: the
  // request must not be lost, whichever it is.
  ASSERT_TRUE(test::eventually([&] {
    auto events = test::locked_script_events();
    return std::ranges::count(events, "encode#1 key") >= 1;
  })) << log.text();
  // The configure's reset status comes before the in-place retarget, in the order they were asked.
  EXPECT_TRUE(trace_reaches({offer, "status active reset 1920x1080 codec 0 target 0",
                             "status active 1920x1080 codec 0 target 3000"}));
  EXPECT_EQ(log.count("the USB writer did not answer"), 0u);
}

// Each kind of failure is said once, however often the probe is retried.
TEST_F(VideoServiceTest, VideoNotAvailableIsSaidOncePerChangeOfKind) {
  auto probes = std::make_shared<std::atomic<int>>(0);
  // The first three probes report one failure kind and later ones another, so the kind changes
  // exactly once.
  start([probes]() -> std::expected<std::string, CaptureFailure> {
    return std::unexpected(++*probes <= 3 ? CaptureFailure::library_missing
                                          : CaptureFailure::helper_refused);
  });
  // At least six probes means each kind was seen more than once, yet each message must appear only
  // once.
  ASSERT_TRUE(test::eventually([&] { return probes->load() >= 6; }));
  EXPECT_EQ(log.count("corvane: video not available: libscanwell is not installed, or is not the "
                      "version this sender was built against\n"),
            1u);
  EXPECT_EQ(log.count("corvane: video not available: scanwell-helper is not installed, or this "
                      "account may not run it\n"),
            1u);
  // Six probes take at least five 2 s intervals of simulated time.
  EXPECT_GE(clock.elapsed(), 5 * 2s);
  // Nothing about video reaches the KVM while capture is unavailable.
  EXPECT_EQ(trace(), std::vector<std::string>{});
}

// HEVC is offered only for exactly "1", and only when it opens.
TEST_F(VideoServiceTest, HevcIsOfferedOnlyForExactlyOneAndAWorkingEncoder) {
  struct Case {
    const char* value;
    bool opens;
    bool offered;
  };
  // Only the exact value "1" counts, and only when an HEVC encoder opens.
  const Case cases[] = {{nullptr, true, false}, {"true", true, false}, {"01", true, false},
                        {"1", false, false},    {"1", true, true}};
  // The probe is left empty; hevc_available is called directly with the scripted backend.
  VideoEnvironment environment{{}, BackendTables{&test::scripted_backend, nullptr, nullptr},
                               root()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("CORVANE_KMS_HEVC", c.value, 1);
    } else {
      ::unsetenv("CORVANE_KMS_HEVC");
    }
    backend_script().open_result = [opens = c.opens](const std::string&,
                                                     const std::string& encoder) {
      // Result 6 refuses only HEVC encoders and only when the case says the open fails; every
      // other open succeeds.
      return encoder.starts_with("hevc") && !opens ? 6 : 0;
    };
    EXPECT_EQ(hevc_available(environment, "/dev/dri/card0", false), c.offered);
  }
  // Every probe session that opened has been closed again.
  EXPECT_EQ(backend_script().sessions_open, 0) << "the probe session is closed at once";
}

}  // namespace
}  // namespace corvane
