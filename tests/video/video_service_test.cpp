// The video service of a served session: the run loop against the
// simulated KVM, the writer thread's real capture pipeline on a scripted
// backend, displays from a fixture tree, and simulated time for the run
// loop's waits. What the KVM gets is read back as it arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "loop/kvm_fixture.hpp"
#include "session/run_loop.hpp"
#include "video/display_fixture.hpp"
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
  time_point now() override { return start_ + duration(offset_.load()); }
  void sleep_for(duration length) override {
    std::this_thread::sleep_for(real_slice);
    offset_ += length.count();
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                  time_point deadline) override {
    if (deadline <= now()) return;
    if (condition.wait_for(lock, real_slice) == std::cv_status::no_timeout) return;
    auto current = now();
    if (deadline > current) offset_ += (deadline - current).count();
  }
  duration elapsed() const { return duration(offset_.load()); }

 private:
  static constexpr std::chrono::milliseconds real_slice{2};
  time_point start_ = std::chrono::steady_clock::now();
  std::atomic<duration::rep> offset_{0};
};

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
    if (frame.id() == message::video_state) {
      if (u32_at(p, 0) == 0) {
        trace.push_back("withdrawn");
      } else {
        trace.push_back("offer " + std::to_string(u32_at(p, 0)) + " " +
                        std::to_string(u32_at(p, 4)) + "x" + std::to_string(u32_at(p, 8)) + " " +
                        std::to_string(u32_at(p, 12)));
      }
    } else if (frame.id() == message::video_status) {
      if (p[0] == 0) {
        trace.push_back("status stop reason " + std::to_string(u32_at(p, 28)));
      } else {
        trace.push_back(std::string("status active") + (p[3] ? " reset " : " ") +
                        std::to_string(u32_at(p, 4)) + "x" + std::to_string(u32_at(p, 8)) +
                        " codec " + std::to_string(p[2]) + " target " +
                        std::to_string(u32_at(p, 20)));
      }
    } else if (frame.id() == message::video_access_unit) {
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
    lit("HDMI-A-1", 42);
    kvm_edid("card0-HDMI-A-1");
    std::lock_guard lock(backend_script_mutex());
    backend_script() = test::BackendScript{};
    backend_script().idle_pause = 1ms;
    ::unsetenv("CORVANE_KMS_HEVC");
    ::unsetenv("CORVANE_ENCODER");
  }
  void TearDown() override { finish(); }

  void start(std::function<std::expected<std::string, CaptureFailure>()> probe = [] {
    return std::string("/dev/dri/card0");
  }) {
    device = &plug_approved();
    VideoEnvironment video{std::move(probe), BackendTables{&test::scripted_backend, nullptr, nullptr},
                           root()};
    RunLoopEnvironment environment{host, steady_clock(), clock, services(),
                                   [this] { return candidate_snapshot(host); }, root(),
                                   std::move(video)};
    loop = std::thread([this, environment = std::move(environment)]() mutable {
      run_loop(stop, std::move(environment));
    });
  }
  void finish() {
    stop->store(true);
    if (loop.joinable()) loop.join();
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
      backend_script().frames.push_back(test::frame_with({0, 0, 0, 1, 0x65, uint8_t(i)}, keyframe));
    }
  }
  std::vector<std::string> trace() { return video_trace(device->received()); }
  size_t count_in_trace(const std::string& word) {
    auto all = trace();
    return size_t(std::ranges::count(all, word));
  }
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
    ASSERT_TRUE(test::eventually([&] { return count_in_trace(offer) == 1; }));
    script_frames(3, true);
    send_config(config);
    ASSERT_TRUE(test::eventually([&] { return count_in_trace("unit") == 1; })) << log.text();
    ASSERT_TRUE(log.wait_for(" native_fps=120\n"));
  }

  static constexpr const char* offer = "offer 1 3840x2160 120";
  PatientClock clock;
  StopFlag stop = make_stop_flag();
  test::SimulatedUsbDevice* device = nullptr;
  std::thread loop;
};

TEST_F(VideoServiceTest, OffersVideoAndStreamsTheConfiguredDisplayInOrder) {
  streaming();
  EXPECT_EQ(trace(), (std::vector<std::string>{offer, "status active reset 1920x1080 codec 0 target 0",
                                               "unit"}));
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
  EXPECT_EQ(backend_script().sessions_open, 0) << "the writer closes the stream as it leaves";
}

}  // namespace
}  // namespace corvane
