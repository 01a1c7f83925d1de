// software-lab-check: the software backend through the real capture
// library and helper on a real KMS device, run by the lab test
// software_capture inside the qemu guest while the lab's kms-desktop shows
// its test pattern on CONNECTOR (lit first) with its cursor.
//   software-lab-check HELPER CURSOR_X,CURSOR_Y CONNECTOR
// Opens the backend as the session layer would, encodes a frame, skips the
// unchanged next one, forces a key frame on the third, decodes the stream
// with FFmpeg's decoder and compares each picture with the pattern and
// the cursor by PSNR. Prints what it measured; exits 1 on a mismatch.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/test_pattern.hpp"
#include "engine/decoded_video.hpp"
#include "engine/engine.h"

namespace {

using namespace corvane::test;

constexpr const char* device = "/dev/dri/card0";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "FAIL: %s\n", message.c_str());
  std::exit(1);
}

const DisplayInfo& find(const std::vector<DisplayInfo>& displays, const std::string& name) {
  for (const DisplayInfo& display : displays) {
    if (name == display.name) return display;
  }
  fail("no connector " + name);
}

}  // namespace

int main(int argc, char** argv) {
  int cursor_x = 0, cursor_y = 0;
  if (argc != 4 || std::sscanf(argv[2], "%d,%d", &cursor_x, &cursor_y) != 2) {
    fail("usage: software-lab-check HELPER CURSOR_X,CURSOR_Y CONNECTOR");
  }
  ::setenv("CORVANE_SCANWELL_HELPER", argv[1], 1);
  std::vector<DisplayInfo> displays(16);
  int count = capture_list_displays(device, displays.data(), 16);
  if (count <= 0) fail("no displays listed");
  displays.resize(static_cast<size_t>(std::min(count, 16)));
  const DisplayInfo& display = find(displays, argv[3]);

  int32_t result = -1;
  CaptureSession* session = software_backend.open(
      device, static_cast<int32_t>(display.connector_id), "h264_vaapi", 30, 20000, 30, &result);
  if (!session) fail("software backend open failed with result " + std::to_string(result));
  int32_t width = 0, height = 0;
  software_backend.get_size(session, &width, &height);
  std::printf("ok: opened %s at %dx%d\n", argv[3], width, height);

  std::vector<Packet> packets;
  int32_t statuses[3] = {};
  for (int frame = 0; frame < 3; ++frame) {
    statuses[frame] = software_backend.encode_frame(session, keep_packet, &packets, frame == 2);
  }
  software_backend.close(session);
  for (int32_t status : statuses) {
    if (status != 0) fail("encode_frame returned " + std::to_string(status));
  }
  if (packets.size() != 2) {
    fail(std::to_string(packets.size()) + " packets for a still desktop and a forced key frame");
  }
  if (!packets[1].keyframe) fail("the forced frame is not a key frame");

  Picture want = yuv_picture(width, height, [&](int x, int y) {
    uint32_t rgb = corvane::lab::desktop_pixel(x, y, 0) & 0xffffff;
    int cx = x - cursor_x, cy = y - cursor_y;
    int size = static_cast<int>(corvane::lab::cursor_size);
    if (cx < 0 || cy < 0 || cx >= size || cy >= size) return rgb;
    return blend_over(corvane::lab::cursor_pixel(cx, cy), rgb);
  });
  std::vector<Picture> pictures = decode("h264", packets);
  if (pictures.size() != 2) fail(std::to_string(pictures.size()) + " pictures decoded");
  Rect whole{0, 0, width, height};
  Rect cursor{std::max(cursor_x, 0), std::max(cursor_y, 0), std::min(cursor_x + 64, width),
              std::min(cursor_y + 64, height)};
  for (const Picture& got : pictures) {
    double all = psnr(got.y, want.y, width, whole);
    double under_cursor = psnr(got.y, want.y, width, cursor);
    double u = psnr(got.u, want.u, (width + 1) / 2, Rect{0, 0, (width + 1) / 2, (height + 1) / 2});
    std::printf("ok: decoded %dx%d, PSNR Y %.1f dB, under the cursor %.1f dB, U %.1f dB\n",
                got.width, got.height, all, under_cursor, u);
    if (got.width != width || got.height != height) fail("decoded size differs");
    if (all < 35 || under_cursor < 35 || u < 35) fail("the picture differs from the desktop");
  }
  return 0;
}
