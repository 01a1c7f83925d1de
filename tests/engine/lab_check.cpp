/*
 * Shared helpers for the lab's backend checks, which end the process at the first failure instead
 * of returning errors. lab_connector_id looks a connector up by name through
 * capture_list_displays. LabSession wraps an opened backend session: it fails at construction if
 * the open gave no handle, and it passes its packet vector to keep_packet on every encode.
 * expect_desktop_pictures scores decoded pictures against the reference picture by PSNR.
 */
#include "engine/lab_check.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "display/test_pattern.hpp"

namespace corvane::test {
namespace {

// Runs inside LabSession's member initializer, so a failed open exits the process before any
// BackendSession is built.
BackendSession opened(const CaptureBackend& backend, CaptureSession* handle, int32_t result) {
  if (!handle) lab_fail("open failed with result " + std::to_string(result));
  int32_t width = 0, height = 0;
  backend.get_size(handle, &width, &height);
  std::printf("ok: opened at %dx%d\n", width, height);
  return BackendSession(&backend, handle, "", width, height);
}

}  // namespace

void lab_fail(const std::string& message) {
  std::fprintf(stderr, "FAIL: %s\n", message.c_str());
  // Exit status 1 ends the whole check run at the first failure.
  std::exit(1);
}

uint32_t lab_connector_id(const char* device, const std::string& name) {
  // Asks for at most 16 displays, and a larger count is clamped, so only entries the library
  // filled are searched.
  std::vector<DisplayInfo> displays(16);
  int count = capture_list_displays(device, displays.data(), 16);
  if (count <= 0) lab_fail("no displays listed");
  displays.resize(static_cast<size_t>(std::min(count, 16)));
  for (const DisplayInfo& display : displays) {
    if (name == display.name) return display.connector_id;
  }
  // lab_fail never returns, so no value is needed after it.
  lab_fail("no connector " + name);
}

LabSession::LabSession(const CaptureBackend& backend, CaptureSession* handle, int32_t result)
    : session_(opened(backend, handle, result)) {}

int32_t LabSession::encode(bool force_keyframe) {
  return session_.backend().encode_frame(session_.handle(), keep_packet, &packets_,
                                         force_keyframe ? 1 : 0);
}

void LabSession::expect(int32_t wanted, const std::string& what) {
  if (int32_t status = encode(); status != wanted) {
    lab_fail(what + " returned " + std::to_string(status));
  }
}

int32_t LabSession::set_rate(int32_t fps, int32_t kbps) {
  return session_.backend().set_rate(session_.handle(), fps, kbps);
}

void expect_desktop_pictures(const std::vector<Picture>& pictures, int width, int height,
                             std::optional<lab::CursorSpot> cursor) {
  Picture want = lab::reference_picture(width, height, 0, cursor);
  Rect whole{0, 0, width, height};
  // Chroma planes are half size rounded up; for example a width of 1279 gives 640 columns.
  Rect chroma{0, 0, (width + 1) / 2, (height + 1) / 2};
  for (const Picture& got : pictures) {
    if (got.width != width || got.height != height) lab_fail("decoded size differs");
    double all = psnr(got.y, want.y, width, whole);
    double u = psnr(got.u, want.u, (width + 1) / 2, chroma);
    double v = psnr(got.v, want.v, (width + 1) / 2, chroma);
    std::printf("ok: decoded %dx%d, PSNR Y %.1f dB, U %.1f dB, V %.1f dB", got.width, got.height,
                all, u, v);
    // 99 dB means no cursor, so this value never becomes the minimum that decides failure.
    double under_cursor = 99;
    if (cursor) {
      auto [x, y] = *cursor;
      int size = static_cast<int>(lab::cursor_size);
      // The square is clipped to the screen, and its last two fields are far edges, as in whole.
      Rect area{std::max(x, 0), std::max(y, 0), std::min(x + size, width),
                std::min(y + size, height)};
      under_cursor = psnr(got.y, want.y, width, area);
      std::printf(", under the cursor %.1f dB", under_cursor);
    }
    std::printf("\n");
    // A single channel or the cursor square below 35 dB fails the picture.
    if (std::min({all, u, v, under_cursor}) < 35) lab_fail("the picture differs from the desktop");
  }
}

}  // namespace corvane::test
