// vaapi-lab-check: vaapi_backend through the real capture library and
// helper, the real libva (which loads the test VA driver named by
// LIBVA_DRIVER_NAME) and FFmpeg's hwmap and h264_vaapi, run by the lab test
// vaapi_pipeline inside the qemu guest while kms-desktop shows its test
// pattern on CONNECTOR, without a cursor unless a step says otherwise.
//   vaapi-lab-check HELPER CONNECTOR STEP...
//   vaapi-lab-check --fake FAKE_LIBRARY STEP...
// Steps, in order, each with a session of its own:
//   picture     opens, encodes three frames (the third a forced key frame),
//               decodes them with FFmpeg's decoder and compares each with
//               the pattern by PSNR
//   hevc        the same through hevc_vaapi
//   cost        opens, encodes a frame, then prints the CPU time of ten more
//               on this thread, with the test driver's share (its log's
//               "work" lines) taken out
//   rates       opens, encodes, is refused rates without an in-place form
//               (0 kbps, 0 fps, a peak beyond 32 bits), changes the rate in
//               place, encodes 40 more frames; every picture after the
//               change must carry the three rate parameter buffers with
//               their exact bytes in the driver's log (CORVANE_TEST_VA_LOG)
//   refused     opens, encodes, changes the rate: the next frame returns 0,
//               every later one 3, and set_rate then -1
//   cursor=X,Y  with kms-desktop's cursor shown at X,Y: GL on the GBM
//               platform of the primary node draws the scan-out and the
//               cursor into a surface the driver exports; three frames
//               decode to the pattern with the cursor
//   cursor-fails with kms-desktop's cursor shown and a driver that exports
//               nothing (CORVANE_TEST_VA_EXPORT=0): two frames fail with -6
//   fallback    opens through the backend choice as the session layer does;
//               the software backend must serve
//   open=RESULT open must fail with RESULT
// With --fake, the fake capture library hands out memfd frames of one
// 320x240 display on the real device, which the test driver maps as it
// maps a DMA-BUF:
//   formats     an AR30 scan-out fails to open with 5; an XR24 one opens
//               and its frame decodes to the fake's picture
//   big-cursor  a frame with a cursor 1100 pixels wide fails alone with -6,
//               the next one without it encodes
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
#include "engine/fake_scanwell.hpp"
#include "engine/lab_check.hpp"
#include "engine/vaapi/rate_parameters.hpp"
#include "engine/vaapi/vaapi_backend.hpp"
#include "gbm_display.hpp"

namespace {

using namespace corvane::test;

constexpr const char* device = "/dev/dri/card0";

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// An open session on the connector, GL on the render node's own EGL
// device unless gl_display says otherwise.
LabSession open_session(uint32_t connector, const corvane::EglDisplayChoice& gl_display = {},
                        const char* encoder = "h264_vaapi") {
  int32_t result = -1;
  corvane::VaapiOpenRequest request{device, static_cast<int32_t>(connector), encoder, 30, 20000,
                                    30};
  CaptureSession* handle = corvane::open_vaapi_session(request, result, gl_display);
  return LabSession(vaapi_backend, handle, result);
}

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

// Three frames, the third a forced key frame, decoded.
std::vector<Picture> three_pictures(LabSession& session, const char* codec = "h264") {
  for (int frame = 0; frame < 3; ++frame) {
    if (int32_t status = session.encode(frame == 2); status != 0) {
      lab_fail("encode_frame returned " + std::to_string(status));
    }
  }
  const std::vector<Packet>& packets = session.packets();
  if (packets.size() != 3) lab_fail(std::to_string(packets.size()) + " packets for three frames");
  if (!packets[0].keyframe || !packets[2].keyframe) {
    lab_fail("the first and forced frames are not key frames");
  }
  std::vector<Picture> pictures = decode(codec, packets);
  if (pictures.size() != 3) lab_fail(std::to_string(pictures.size()) + " pictures decoded");
  return pictures;
}

void picture(uint32_t connector, const char* encoder, const char* codec) {
  LabSession session = open_session(connector, {}, encoder);
  std::vector<Picture> pictures = three_pictures(session, codec);
  expect_desktop_pictures(pictures, session.width(), session.height(), std::nullopt);
}

// The picture must show the cursor, not merely the pattern beneath it.
void expect_cursor_drawn(const Picture& got, corvane::lab::CursorSpot spot) {
  Picture bare = corvane::lab::reference_picture(got.width, got.height, 0, std::nullopt);
  int size = static_cast<int>(corvane::lab::cursor_size);
  Rect square{spot.x, spot.y, spot.x + size, spot.y + size};
  double without = psnr(got.y, bare.y, got.width, square);
  std::printf("ok: under the cursor, against the pattern alone: PSNR Y %.1f dB\n", without);
  if (without >= 30) lab_fail("no cursor was drawn");
}

void cursor(uint32_t connector, corvane::lab::CursorSpot spot) {
  GbmDisplay gbm(device);  // declared first, so it outlives the session's GL state
  LabSession session = open_session(connector, gbm.choice());
  std::vector<Picture> pictures = three_pictures(session);
  expect_desktop_pictures(pictures, session.width(), session.height(), spot);
  expect_cursor_drawn(pictures.back(), spot);
}

// The CPU time of frames after the first, on the pipeline's thread, split
// into the test driver's share and the rest.
void cost(uint32_t connector) {
  LabSession session = open_session(connector);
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
  if (!path) lab_fail("CORVANE_TEST_VA_LOG is not set");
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
    if (i < first + 3) lab_fail("an encoder picture without rate parameters: " + lines[i]);
    for (size_t k = 0; k < 3; ++k) {
      if (!lines[i - 3 + k].ends_with(expected[k])) {
        lab_fail("picture without the rate parameters: " + lines[i - 3 + k]);
      }
    }
    ++pictures;
  }
  return pictures;
}

void rates(uint32_t connector) {
  LabSession session = open_session(connector);
  session.expect(0, "the first frame");
  for (auto [fps, kbps] : {std::pair{30, 0}, {0, 3000}, {60, 1717987}}) {
    if (session.set_rate(fps, kbps) != -1) {
      lab_fail("set_rate(" + std::to_string(fps) + ", " + std::to_string(kbps) + ") was accepted");
    }
  }
  if (session.set_rate(60, 3000) != 0) lab_fail("set_rate(60, 3000) was not applied in place");
  size_t first = driver_log().size();
  for (int frame = 0; frame < 40; ++frame) session.expect(0, "a frame after the rate change");
  int pictures = pictures_with_rates(first, *corvane::rate_parameters(60, 3000));
  std::printf("ok: %d encoder pictures after the change, each with the three rate buffers\n",
              pictures);
  if (pictures != 40) lab_fail("expected 40 pictures with rate parameters");
}

void refused(uint32_t connector) {
  LabSession session = open_session(connector);
  session.expect(0, "the first frame");
  if (session.set_rate(30, 1000) != 0) lab_fail("set_rate(30, 1000) was not accepted");
  session.expect(0, "the frame whose rates the driver refused");
  session.expect(3, "the next frame");
  session.expect(3, "a later frame");
  if (session.set_rate(30, 2000) != -1) lab_fail("set_rate after a refusal was accepted");
  std::printf("ok: refused rates: 0, then 3; set_rate -1\n");
}

// With a cursor on the display the frame goes through the GL overlay, which
// needs the driver to export a surface; when it will not, every such frame
// fails alone with -6 and the session stays usable.
void cursor_fails(uint32_t connector) {
  LabSession session = open_session(connector);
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
  if (!opened.session) lab_fail("no backend opened: " + std::to_string(opened.result));
  bool software = opened.backend == &software_backend;
  opened.backend->close(opened.session);
  std::printf("ok: opened with %s\n", opened.encoder.c_str());
  if (!software) lab_fail("the software backend did not take over");
}

void open_fails(uint32_t connector, int32_t expected) {
  int32_t result = -1;
  CaptureSession* session = vaapi_backend.open(device, static_cast<int32_t>(connector),
                                               "h264_vaapi", 30, 20000, 30, &result);
  vaapi_backend.close(session);
  std::printf("ok: open gave result %d\n", result);
  if (session || result != expected) {
    lab_fail("expected a failed open with " + std::to_string(expected));
  }
}

// The fake library with one 320x240 display on the real device.
constexpr uint32_t fake_connector = 42;

FakeScanwell& scripted_fake(const std::string& path) {
  ::setenv("CORVANE_SCANWELL_LIB", path.c_str(), 1);
  FakeScanwell& fake = fake_scanwell_at(path.c_str());
  add_fake_display(add_fake_device(fake, device),
                   fake_display(fake_connector, 7, "Virtual-1", 320, 240));
  fake.frame.width = 320;
  fake.frame.height = 240;
  return fake;
}

void formats(FakeScanwell& fake) {
  fake.frame.fourcc = 808669761;  // AR30
  open_fails(fake_connector, 5);
  fake.frame.fourcc = 0x34325258;  // XR24
  LabSession session = open_session(fake_connector);
  session.expect(0, "an XR24 frame");
  std::vector<Picture> pictures = decode("h264", session.packets());
  if (pictures.size() != 1) lab_fail(std::to_string(pictures.size()) + " pictures decoded");
  Picture want = yuv_picture(320, 240, [](int x, int y) {
    return fake_pixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 240, 0);
  });
  double y = psnr(pictures[0].y, want.y, 320, Rect{0, 0, 320, 240});
  std::printf("ok: the XR24 frame decodes to the fake's picture, PSNR Y %.1f dB\n", y);
  if (y < 35) lab_fail("the picture differs from the fake's");
}

void big_cursor(FakeScanwell& fake) {
  LabSession session = open_session(fake_connector);
  fake.cursor = FakeCursor{.x = 10, .y = 10, .width = 1100, .height = 16, .visible = 1};
  session.expect(-6, "a frame with a cursor 1100 pixels wide");
  fake.cursor.visible = 0;
  session.expect(0, "the next frame, without a cursor");
  std::printf("ok: the frame with a cursor 1100 pixels wide failed alone with -6\n");
}

void run(uint32_t connector, const std::string& step) {
  std::printf("== %s\n", step.c_str());
  std::fflush(stdout);
  corvane::lab::CursorSpot spot;
  if (step == "picture") return picture(connector, "h264_vaapi", "h264");
  if (step == "hevc") return picture(connector, "hevc_vaapi", "hevc");
  if (step == "rates") return rates(connector);
  if (step == "cost") return cost(connector);
  if (step == "refused") return refused(connector);
  if (step == "fallback") return fallback(connector);
  if (step == "cursor-fails") return cursor_fails(connector);
  if (std::sscanf(step.c_str(), "cursor=%d,%d", &spot.x, &spot.y) == 2) {
    return cursor(connector, spot);
  }
  if (step.starts_with("open=")) return open_fails(connector, std::stoi(step.substr(5)));
  lab_fail("unknown step " + step);
}

void run_on_fake(FakeScanwell& fake, const std::string& step) {
  std::printf("== %s\n", step.c_str());
  std::fflush(stdout);
  if (step == "formats") return formats(fake);
  if (step == "big-cursor") return big_cursor(fake);
  lab_fail("unknown step " + step);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) {
    lab_fail("usage: vaapi-lab-check HELPER CONNECTOR STEP... | --fake LIBRARY STEP...");
  }
  if (args[0] == "--fake") {
    FakeScanwell& fake = scripted_fake(args[1]);
    for (size_t i = 2; i < args.size(); ++i) {
      run_on_fake(fake, args[i]);
      std::fflush(stdout);
    }
    return 0;
  }
  ::setenv("CORVANE_SCANWELL_HELPER", args[0].c_str(), 1);
  uint32_t connector = lab_connector_id(device, args[1]);
  for (size_t i = 2; i < args.size(); ++i) {
    run(connector, args[i]);
    std::fflush(stdout);
  }
  return 0;
}
