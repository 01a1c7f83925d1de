// vaapi-lab-check: vaapi_backend through the real capture library and
// helper, the real libva (which loads the test VA driver named by
// LIBVA_DRIVER_NAME) and FFmpeg's hwmap and h264_vaapi, run by the lab test
// vaapi_pipeline inside the qemu guest while kms-desktop shows its test
// pattern on CONNECTOR, without a cursor unless a step says otherwise.
//   vaapi-lab-check HELPER CONNECTOR STEP...
// Steps, in order, each with a session of its own:
//   picture     opens, encodes three frames (the third a forced key frame),
//               decodes them with FFmpeg's decoder and compares each with
//               the pattern by PSNR
//   cost        opens, encodes a frame, then prints the CPU time of ten more
//               on this thread, with the test driver's share (its log's
//               "work" lines) taken out
//   rates       opens, encodes, is refused rates without an in-place form
//               (0 kbps, 0 fps, a peak beyond 32 bits), changes the rate in
//               place, encodes 40 more
//               frames; every picture after the change must carry the three
//               rate parameter buffers with their exact bytes in the
//               driver's log (CORVANE_TEST_VA_LOG)
//   refused     opens, encodes, changes the rate: the next frame returns 0,
//               every later one 3, and set_rate then -1
//   cursor-fails with kms-desktop's cursor shown: two frames fail with -6
//               (the test driver exports no surface for the GL overlay)
//   fallback    opens through the backend choice as the session layer does;
//               the software backend must serve
//   open=RESULT open must fail with RESULT
// Prints what it measured; exits 1 at the first step that goes wrong.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "display/test_pattern.hpp"
#include "engine/backend_choice.hpp"
#include "engine/decoded_video.hpp"
#include "engine/engine.h"
#include "engine/vaapi/rate_parameters.hpp"

namespace {

using namespace corvane::test;

constexpr const char* device = "/dev/dri/card0";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "FAIL: %s\n", message.c_str());
  std::exit(1);
}

uint32_t connector_id(const std::string& name) {
  std::vector<DisplayInfo> displays(16);
  int count = capture_list_displays(device, displays.data(), 16);
  if (count <= 0) fail("no displays listed");
  displays.resize(static_cast<size_t>(std::min(count, 16)));
  for (const DisplayInfo& display : displays) {
    if (name == display.name) return display.connector_id;
  }
  fail("no connector " + name);
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

class Session {
 public:
  explicit Session(uint32_t connector) {
    int32_t result = -1;
    session_ = vaapi_backend.open(device, static_cast<int32_t>(connector), "h264_vaapi", 30,
                                  20000, 30, &result);
    if (!session_) fail("vaapi backend open failed with result " + std::to_string(result));
    vaapi_backend.get_size(session_, &width_, &height_);
    std::printf("ok: opened at %dx%d\n", width_, height_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { vaapi_backend.close(session_); }

  int32_t encode(bool force_keyframe = false) {
    return vaapi_backend.encode_frame(session_, keep_packet, &packets_, force_keyframe);
  }
  void expect(int32_t wanted, const char* what) {
    if (int32_t status = encode(); status != wanted) {
      fail(std::string(what) + " returned " + std::to_string(status));
    }
  }
  int32_t set_rate(int32_t fps, int32_t kbps) {
    return vaapi_backend.set_rate(session_, fps, kbps);
  }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<Packet>& packets() const { return packets_; }

 private:
  CaptureSession* session_ = nullptr;
  int32_t width_ = 0, height_ = 0;
  std::vector<Packet> packets_;
};

std::vector<std::string> driver_log();

// CPU time the test driver spent in its pictures from log line first on.
double driver_cpu_ms(size_t first) {
  std::vector<std::string> lines = driver_log();
  double total = 0;
  for (size_t i = first; i < lines.size(); ++i) {
    if (lines[i].starts_with("work cpu_us=")) total += std::stod(lines[i].substr(12)) / 1000;
  }
  return total;
}

void picture(uint32_t connector) {
  Session session(connector);
  for (int frame = 0; frame < 3; ++frame) {
    if (int32_t status = session.encode(frame == 2); status != 0) {
      fail("encode_frame returned " + std::to_string(status));
    }
  }
  const std::vector<Packet>& packets = session.packets();
  if (packets.size() != 3) fail(std::to_string(packets.size()) + " packets for three frames");
  if (!packets[0].keyframe || !packets[2].keyframe) fail("the first and forced frames are key");
  int width = session.width(), height = session.height();
  Picture want = yuv_picture(width, height, [](int x, int y) {
    return corvane::lab::desktop_pixel(x, y, 0) & 0xffffff;
  });
  std::vector<Picture> pictures = decode("h264", packets);
  if (pictures.size() != 3) fail(std::to_string(pictures.size()) + " pictures decoded");
  Rect whole{0, 0, width, height};
  Rect chroma{0, 0, (width + 1) / 2, (height + 1) / 2};
  for (const Picture& got : pictures) {
    if (got.width != width || got.height != height) fail("decoded size differs");
    double y = psnr(got.y, want.y, width, whole);
    double u = psnr(got.u, want.u, (width + 1) / 2, chroma);
    double v = psnr(got.v, want.v, (width + 1) / 2, chroma);
    std::printf("ok: decoded %dx%d, PSNR Y %.1f dB, U %.1f dB, V %.1f dB\n", got.width,
                got.height, y, u, v);
    if (std::min({y, u, v}) < 35) fail("the picture differs from the desktop");
  }
}

// The CPU time of frames after the first, on the pipeline's thread, split
// into the test driver's share and the rest.
void cost(uint32_t connector) {
  Session session(connector);
  session.expect(0, "the first frame");
  constexpr int frames = 10;
  size_t first = driver_log().size();
  double before = thread_cpu_ms();
  for (int frame = 0; frame < frames; ++frame) session.expect(0, "a measured frame");
  double total = (thread_cpu_ms() - before) / frames;
  double driver = driver_cpu_ms(first) / frames;
  std::printf("ok: CPU time per frame: %.2f ms in encode_frame, %.2f ms of it in the test "
              "driver, %.2f ms outside it (ours, libva, FFmpeg, the capture library)\n",
              total, driver, total - driver);
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string text;
  char pair[3];
  for (uint8_t value : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", value);
    text += pair;
  }
  return text;
}

std::vector<std::string> driver_log() {
  const char* path = std::getenv("CORVANE_TEST_VA_LOG");
  if (!path) fail("CORVANE_TEST_VA_LOG is not set");
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Encoder pictures ("end" lines other than the video-processing entry
// point, 1) from line first on, each with the three records just before.
int pictures_with_rates(size_t first, const corvane::RateParameters& parameters) {
  std::string misc = " type=27";
  std::vector<std::string> expected{misc + " size=64 bytes=" + hex(parameters.rate_control),
                                    misc + " size=28 bytes=" + hex(parameters.hrd),
                                    misc + " size=28 bytes=" + hex(parameters.frame_rate)};
  std::vector<std::string> lines = driver_log();
  int pictures = 0;
  for (size_t i = first; i < lines.size(); ++i) {
    if (!lines[i].starts_with("end ") || lines[i].ends_with("entrypoint=10")) continue;
    if (i < first + 3) fail("an encoder picture without rate parameters: " + lines[i]);
    for (size_t k = 0; k < 3; ++k) {
      if (!lines[i - 3 + k].ends_with(expected[k])) {
        fail("picture without the rate parameters: " + lines[i - 3 + k]);
      }
    }
    ++pictures;
  }
  return pictures;
}

void rates(uint32_t connector) {
  Session session(connector);
  session.expect(0, "the first frame");
  for (auto [fps, kbps] : {std::pair{30, 0}, {0, 3000}, {60, 1717987}}) {
    if (session.set_rate(fps, kbps) != -1) {
      fail("set_rate(" + std::to_string(fps) + ", " + std::to_string(kbps) + ") was accepted");
    }
  }
  if (session.set_rate(60, 3000) != 0) fail("set_rate(60, 3000) was not applied in place");
  size_t first = driver_log().size();
  for (int frame = 0; frame < 40; ++frame) session.expect(0, "a frame after the rate change");
  int pictures = pictures_with_rates(first, *corvane::rate_parameters(60, 3000));
  std::printf("ok: %d encoder pictures after the change, each with the three rate buffers\n",
              pictures);
  if (pictures != 40) fail("expected 40 pictures with rate parameters");
}

void refused(uint32_t connector) {
  Session session(connector);
  session.expect(0, "the first frame");
  if (session.set_rate(30, 1000) != 0) fail("set_rate(30, 1000) was not accepted");
  session.expect(0, "the frame whose rates the driver refused");
  session.expect(3, "the next frame");
  session.expect(3, "a later frame");
  if (session.set_rate(30, 2000) != -1) fail("set_rate after a refusal was accepted");
  std::printf("ok: refused rates: 0, then 3; set_rate -1\n");
}

// With a cursor on the display the frame goes through the GL overlay, which
// needs the driver to export a surface; the test driver cannot, so every
// such frame fails alone with -6 and the session stays usable.
void cursor_fails(uint32_t connector) {
  Session session(connector);
  session.expect(-6, "a frame with a cursor");
  session.expect(-6, "the next frame with a cursor");
  std::printf("ok: frames with a cursor failed with -6\n");
}

void fallback(uint32_t connector) {
  corvane::BackendRequest request;
  request.device = device;
  request.connector_id = static_cast<int32_t>(connector);
  corvane::OpenedBackend opened =
      corvane::open_chosen_backend(corvane::built_backends(), request, nullptr);
  if (!opened.session) fail("no backend opened: " + std::to_string(opened.result));
  bool software = opened.backend == &software_backend;
  opened.backend->close(opened.session);
  std::printf("ok: opened with %s\n", opened.encoder.c_str());
  if (!software) fail("the software backend did not take over");
}

void open_fails(uint32_t connector, int32_t expected) {
  int32_t result = -1;
  CaptureSession* session = vaapi_backend.open(device, static_cast<int32_t>(connector),
                                               "h264_vaapi", 30, 20000, 30, &result);
  vaapi_backend.close(session);
  std::printf("ok: open gave result %d\n", result);
  if (session || result != expected) {
    fail("expected a failed open with " + std::to_string(expected));
  }
}

void run(uint32_t connector, const std::string& step) {
  std::printf("== %s\n", step.c_str());
  std::fflush(stdout);
  if (step == "picture") return picture(connector);
  if (step == "rates") return rates(connector);
  if (step == "cost") return cost(connector);
  if (step == "refused") return refused(connector);
  if (step == "fallback") return fallback(connector);
  if (step == "cursor-fails") return cursor_fails(connector);
  if (step.starts_with("open=")) return open_fails(connector, std::stoi(step.substr(5)));
  fail("unknown step " + step);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) fail("usage: vaapi-lab-check HELPER CONNECTOR STEP...");
  ::setenv("CORVANE_SCANWELL_HELPER", args[0].c_str(), 1);
  uint32_t connector = connector_id(args[1]);
  for (size_t i = 2; i < args.size(); ++i) {
    run(connector, args[i]);
    std::fflush(stdout);
  }
  return 0;
}
