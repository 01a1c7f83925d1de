// What CapturePipeline::tick costs beyond the backend, with the tests'
// scripted backend, which answers at once, measured side by side with
// calls of that backend's encode_frame alone on the same script:
//   (a) idle periods (the encoder produced nothing): ticks per second and
//       the time per tick beyond the backend;
//   (b) one access unit per period, of 5 KB (a P frame at the 1080p default
//       of 5097 kbps and 120 fps), 64 KB and 256 KB (a key frame carrying
//       SPS and PPS): the parameter-set scan alone, and everything tick
//       adds beyond the backend (the scan, the video sink, the bookkeeping
//       and the stage telemetry), per unit and as a share of the 8.33 ms
//       frame interval at 120 fps (goal <= 5 %).
// The video sink is the service's MessageVideoSink over a MessageSink that
// takes the bytes and drops them: the USB transfer itself is usb_bench's
// subject. Access units are made-up Annex-B NAL units (random payload)
// built before the clock starts. Each figure is the best of several
// interleaved rounds; the machine's other work shows in all of them. The
// pipeline writes its stage line about every five seconds, as it does in
// the service.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/fake_scanwell.hpp"
#include "session/failure_slot.hpp"
#include "session/last_send.hpp"
#include "video/annex_b.hpp"
#include "video/kms/capture_pipeline.hpp"
#include "video/message_video_sink.hpp"
#include "video/scripted_backend.hpp"

namespace {

using namespace corvane;
using test::backend_script;
using test::ScriptedFrame;
using test::scripted_backend;
using Timer = std::chrono::steady_clock;

constexpr int rounds = 11;
constexpr int idle_ticks_per_round = 200000;
// Bytes of access units a round plays, whatever their size: few enough to
// stay in the cache, as an encoder's fresh output is.
constexpr size_t bytes_per_round = 4u << 20;
constexpr double frame_interval_ms = 1000.0 / 120;

class DroppingMessageSink final : public MessageSink {
 public:
  CancelFlag cancel_flag() const override { return cancel_; }
  bool is_cancelled() const override { return false; }
  Result<> send_control(const ControlMessage&) override { return {}; }
  Result<> send_access_unit(const AccessUnitInfo&, std::span<const uint8_t>) override {
    return {};
  }

 private:
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

// A fixture /sys/class/drm under a temporary root with one lit 1080p
// display, which the fake capture library lists; removed when dropped.
class DisplayRoot {
 public:
  DisplayRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "capture_tick_bench.XXXXXX");
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    std::filesystem::create_directories(path_ / "sys/class/drm/card0");
    ::setenv("CORVANE_SCANWELL_LIB", FAKE_SCANWELL, 1);
    FakeScanwell& fake = fake_scanwell_at(FAKE_SCANWELL);
    add_fake_display(add_fake_device(fake, "/dev/dri/card0"), fake_display(42, 142, "HDMI-A-1"));
  }
  DisplayRoot(const DisplayRoot&) = delete;
  DisplayRoot& operator=(const DisplayRoot&) = delete;
  ~DisplayRoot() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Start code, one NAL header byte, then size - 5 random payload bytes.
std::vector<uint8_t> nal_unit(uint8_t header, size_t size, std::mt19937& random) {
  std::vector<uint8_t> bytes = {0, 0, 0, 1, header};
  std::uniform_int_distribution<int> byte(1, 255);
  while (bytes.size() < size) bytes.push_back(static_cast<uint8_t>(byte(random)));
  return bytes;
}

std::vector<uint8_t> access_unit(size_t size, bool keyframe) {
  std::mt19937 random(static_cast<unsigned>(size));
  if (!keyframe) return nal_unit(0x41, size, random);  // non-IDR slice
  std::vector<uint8_t> unit = nal_unit(0x67, 24, random);  // SPS
  auto pps = nal_unit(0x68, 8, random);
  unit.insert(unit.end(), pps.begin(), pps.end());
  auto slice = nal_unit(0x65, size - unit.size(), random);  // IDR slice
  unit.insert(unit.end(), slice.begin(), slice.end());
  return unit;
}

double seconds_since(Timer::time_point start) {
  return std::chrono::duration<double>(Timer::now() - start).count();
}

void count_bytes(const uint8_t*, int32_t size, int32_t, int64_t, void* user) {
  *static_cast<uint64_t*>(user) += static_cast<uint64_t>(size);
}

struct Bench {
  DisplayRoot root;
  std::shared_ptr<FailureSlot> video_failure = std::make_shared<FailureSlot>();
  std::shared_ptr<MessageVideoSink> sink = std::make_shared<MessageVideoSink>(
      std::make_shared<DroppingMessageSink>(), std::make_shared<FailureSlot>(),
      std::make_shared<LastSend>(steady_clock()));
  std::optional<CapturePipeline> pipeline;
  // The baseline's own session of the scripted backend.
  CaptureSession* direct = nullptr;

  bool start() {
    CapturePipelineSetup setup;
    setup.sink = sink;
    setup.video_failure = video_failure;
    setup.backends = BackendTables{&scripted_backend, nullptr, nullptr};
    setup.root = root.path();
    pipeline.emplace(std::move(setup));
    VideoRequest request{"card0-HDMI-A-1", 1920, 1080, {}};
    request.config = VideoConfig{true, 0, 0, 1920, 1080, 0, 0};
    auto configured = pipeline->configure(request);
    if (!configured) {
      std::fprintf(stderr, "capture_tick_bench: configure failed: %s\n",
                   configured.error().message.c_str());
      return false;
    }
    int32_t result = 0;
    direct = scripted_backend.open("/dev/dri/card0", 42, "h264_vaapi", 120, 5097, 65535, &result);
    return direct != nullptr;
  }

  ~Bench() {
    pipeline.reset();
    scripted_backend.close(direct);
  }

  // Seconds for count periods through tick, or through the backend alone.
  double ticks(int count) {
    auto start = Timer::now();
    for (int i = 0; i < count; ++i) pipeline->tick();
    return seconds_since(start);
  }
  double backend_alone(int count) {
    uint64_t bytes = 0;
    auto start = Timer::now();
    for (int i = 0; i < count; ++i) scripted_backend.encode_frame(direct, count_bytes, &bytes, 0);
    return seconds_since(start);
  }

  // The script plays count frames of unit; built outside the clock.
  static void script(const std::vector<uint8_t>& unit, bool keyframe, int count) {
    test::BackendScript& played = backend_script();
    played.events.clear();
    played.frames.clear();
    for (int i = 0; i < count; ++i) played.frames.push_back(test::frame_with(unit, keyframe));
  }

  // A frame with data renews the stall deadline, so that idle rounds never
  // run into a reopen.
  void keep_fresh() {
    script(access_unit(64, false), false, 1);
    pipeline->tick();
    backend_script().events.clear();
  }
};

struct Pair {
  double tick = 1e9;     // best seconds per period through tick
  double backend = 1e9;  // best seconds per period, backend alone
};

Pair idle_periods(Bench& bench) {
  Pair best;
  for (int round = 0; round < rounds; ++round) {
    bench.keep_fresh();
    best.backend = std::min(best.backend, bench.backend_alone(idle_ticks_per_round) /
                                              idle_ticks_per_round);
    backend_script().events.clear();
    best.tick = std::min(best.tick, bench.ticks(idle_ticks_per_round) / idle_ticks_per_round);
    backend_script().events.clear();
  }
  return best;
}

struct UnitCosts {
  Pair periods;
  double scan = 1e9;  // best seconds per parameter-set scan
  bool parameter_sets = false;
};

UnitCosts unit_periods(Bench& bench, size_t size, bool keyframe) {
  const std::vector<uint8_t> unit = access_unit(size, keyframe);
  const int count = static_cast<int>(std::max<size_t>(bytes_per_round / size, 16));
  UnitCosts best;
  for (int round = 0; round < rounds; ++round) {
    Bench::script(unit, keyframe, count);
    best.periods.backend = std::min(best.periods.backend, bench.backend_alone(count) / count);
    Bench::script(unit, keyframe, count);
    best.periods.tick = std::min(best.periods.tick, bench.ticks(count) / count);
    auto start = Timer::now();
    int found = 0;
    for (int i = 0; i < count; ++i) found += has_parameter_sets(unit, false) ? 1 : 0;
    best.scan = std::min(best.scan, seconds_since(start) / count);
    best.parameter_sets = found == count;
  }
  backend_script().frames.clear();
  backend_script().events.clear();
  return best;
}

double micros(double seconds) { return seconds * 1e6; }
double share(double seconds) { return seconds * 1e3 / frame_interval_ms * 100; }

}  // namespace

int main() {
  Bench bench;
  if (!bench.start()) return 1;
  std::printf("capture_tick_bench: CapturePipeline::tick with a scripted backend that answers at "
              "once, best of %d rounds\n", rounds);

  Pair idle = idle_periods(bench);
  std::printf("idle periods:   backend alone %8.3f us, through tick %8.3f us: "
              "%.0f ticks/s, %.3f us per tick beyond the backend\n",
              micros(idle.backend), micros(idle.tick), 1 / idle.tick,
              micros(idle.tick - idle.backend));

  struct Size {
    size_t bytes;
    bool keyframe;
  };
  for (Size size : {Size{5 << 10, false}, Size{64 << 10, false}, Size{256 << 10, true}}) {
    UnitCosts costs = unit_periods(bench, size.bytes, size.keyframe);
    double beyond = costs.periods.tick - costs.periods.backend;
    std::printf("%3zu KB unit%s: scan %8.3f us (%.3f %%, parameter sets %s), backend alone "
                "%8.3f us, through tick %8.3f us: %.3f us beyond the backend = %.3f %% of "
                "8.33 ms (goal <= 5 %%)\n",
                size.bytes >> 10, size.keyframe ? " (key)" : "      ", micros(costs.scan),
                share(costs.scan), costs.parameter_sets ? "found" : "none",
                micros(costs.periods.backend), micros(costs.periods.tick),
                micros(beyond), share(beyond));
  }
  return 0;
}
