#pragma once
// A stand-in for the capture library libscanwell.so.0, built by the tests.
// Tests load it through CORVANE_SCANWELL_LIB and steer it through the
// script it exports as fake_scanwell(): the version it reports, the
// devices it knows with their connectors, which open fails and what the
// grab answers. It records how it was called.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/capture_library.hpp"
#include "engine/engine.h"

struct FakeDevice {
  char path[64] = {};  // the device this entry answers for
  DisplayInfo displays[72] = {};
  // What scanwell_list_displays returns; it writes at most capacity (and
  // at most 72) entries whatever this says.
  int count = 0;
};

struct FakeOpen {
  bool device_given = false;
  char device[64] = {};
  uint32_t crtc_id = 0;
  bool helper_given = false;
  char helper_path[128] = {};
};

// The frame every grab hands out: a memfd painted with fake_pixel, laid
// out as scripted. A grab with the same script and seed as the one before
// hands out the same painted buffer again, so a still screen costs the
// fake nothing.
struct FakeFrame {
  uint32_t width = 64;
  uint32_t height = 32;
  uint32_t fourcc = 0x34325258;  // XR24
  uint64_t modifier = 0;         // linear
  uint32_t plane_count = 1;
  uint32_t offset = 0;
  uint32_t pitch = 0;        // 0: width * 4
  uint64_t buffer_size = 0;  // 0: offset + pitch * height
  uint32_t seed = 0;         // varies the picture
  bool moving = false;       // every grab advances seed
  bool unmappable = false;   // hand out a pipe instead of a buffer
  bool operator==(const FakeFrame&) const = default;
};

// The cursor scanwell_get_cursor reports; its pixels are fake_cursor_pixel,
// in memory the library scribbles over on release, so that a user still
// pointing into it shows.
struct FakeCursor {
  int result = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t visible = 0;
  bool has_pixels = true;  // false: a visible cursor without an image
};

struct FakeScanwell {
  // Script.
  int version = 0x000503;  // 0.5.3
  FakeDevice devices[8] = {};
  int device_count = 0;  // an open of a device not listed here fails
  int failing_open = 0;  // the 1-based scanwell_open call that fails; 0: none
  int grab_result = 0;
  char error_text[64] = {};  // scanwell_error's answer; empty: null
  int displays_changed = 0;  // scanwell_displays_changed's answer
  FakeFrame frame;
  FakeCursor cursor;

  // Record.
  int version_calls = 0;
  FakeOpen opens[8] = {};
  int open_calls = 0;
  int close_calls = 0;
  int list_calls = 0;
  int changed_calls = 0;
  int grab_calls = 0;
  int frames_given = 0;  // grabs that succeeded
  int release_calls = 0;
  int cursor_calls = 0;
  int cursor_release_calls = 0;
};

// The picture of a fake frame at (x, y) as 0x00RRGGBB: gradients, 16-pixel
// blocks and a top half unlike the bottom half, so a flipped or shifted
// picture cannot pass for the right one.
inline uint32_t fake_pixel(uint32_t x, uint32_t y, uint32_t height, uint32_t seed) {
  uint32_t red = (x * 3 + seed * 7) & 0xff;
  uint32_t green = y < height / 2 ? 40 + (y * 100) / (height / 2 + 1) : 200;
  uint32_t blue = ((x / 16 + y / 16 + seed) & 1) ? 190 : 70;
  return red << 16 | green << 8 | blue;
}

// Premultiplied ARGB of the fake cursor at (x, y): an opaque white core,
// a half-transparent dark ring and transparent corners.
inline uint32_t fake_cursor_pixel(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  uint32_t edge = std::min(std::min(x, width - 1 - x), std::min(y, height - 1 - y));
  if (edge == 0) return 0;
  if (edge < 3) return 0x80101010;
  return 0xffffffff;
}

// The script of the fake loaded from path (loading it if needed).
inline FakeScanwell& fake_scanwell_at(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW);
  auto get = reinterpret_cast<FakeScanwell* (*)()>(::dlsym(handle, "fake_scanwell"));
  return *get();
}

inline FakeDevice& add_fake_device(FakeScanwell& fake, std::string_view path) {
  FakeDevice& device = fake.devices[fake.device_count++];
  std::memcpy(device.path, path.data(), path.size());
  return device;
}

inline DisplayInfo fake_display(uint32_t connector_id, uint32_t crtc_id, std::string_view name,
                                uint32_t width = 1920, uint32_t height = 1080, uint32_t active = 1,
                                int32_t x = 0, int32_t y = 0) {
  DisplayInfo info{};
  info.connector_id = connector_id;
  info.crtc_id = crtc_id;
  std::memcpy(info.name, name.data(), std::min(name.size(), sizeof info.name));
  info.x = x;
  info.y = y;
  info.width = width;
  info.height = height;
  info.active = active;
  return info;
}

inline void add_fake_display(FakeDevice& device, const DisplayInfo& info) {
  device.displays[device.count++] = info;
}

// The fake's entry points as a binding, without the once-per-process
// loading of capture_library().
inline corvane::CaptureLibrary fake_binding(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW);
  auto symbol = [handle](const char* name) { return ::dlsym(handle, name); };
  corvane::CaptureLibrary library{};
  library.handle = handle;
  library.scanwell_get_cursor =
      reinterpret_cast<scanwell_get_cursor_fn>(symbol("scanwell_get_cursor"));
  library.scanwell_cursor_release =
      reinterpret_cast<scanwell_cursor_release_fn>(symbol("scanwell_cursor_release"));
  library.scanwell_error = reinterpret_cast<scanwell_error_fn>(symbol("scanwell_error"));
  return library;
}
