// The fake capture library. FAKE_SCANWELL_LACKING builds a variant without
// scanwell_open and scanwell_gpu_driver, for the binding's symbol check.
#include "engine/fake_scanwell.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The script and record that every entry point reads and updates; fake_scanwell hands tests a
// pointer to it.
FakeScanwell script;

// The handle scanwell_open returns holds only the device it was opened for.
struct Context {
  FakeDevice* device;
};

template <size_t N>
void copy_text(char (&to)[N], const char* from) {
  // Copies at most N - 1 characters and relies on the destination already being zeroed, as
  // record_open does with FakeOpen{}.
  std::strncpy(to, from, N - 1);
}

#ifndef FAKE_SCANWELL_LACKING
FakeDevice* find_device(const char* path) {
  if (script.device_count == 0) return nullptr;
  // A null path opens the first scripted device; an unlisted path finds none, and scanwell_open
  // then fails.
  if (!path) return &script.devices[0];
  for (int i = 0; i < script.device_count; ++i) {
    if (std::strcmp(script.devices[i].path, path) == 0) return &script.devices[i];
  }
  return nullptr;
}

void record_open(const CaptureOpenConfig& config) {
  // Calls past the eighth all record into the last slot, overwriting it, while open_calls keeps
  // counting.
  FakeOpen& open = script.opens[std::min(script.open_calls, 7)];
  open = FakeOpen{};
  open.device_given = config.device != nullptr;
  if (config.device) copy_text(open.device, config.device);
  open.crtc_id = config.crtc_id;
  open.helper_given = config.helper_path != nullptr;
  if (config.helper_path) copy_text(open.helper_path, config.helper_path);
  ++script.open_calls;
}
#endif

// A pitch of 0 means tightly packed rows: 64 pixels give 256 bytes.
uint32_t pitch_of(const FakeFrame& frame) { return frame.pitch ? frame.pitch : frame.width * 4; }

uint64_t size_of(const FakeFrame& frame) {
  if (frame.buffer_size) return frame.buffer_size;
  // For the default 64x32 frame this is 0 + 256 * 32 = 8192 bytes.
  return frame.offset + uint64_t{pitch_of(frame)} * frame.height;
}

// XB24 and AB24 keep red in the low byte; everything else is painted as
// XR24 (blue in the low byte).
uint32_t stored_pixel(uint32_t fourcc, uint32_t rgb) {
  bool red_low = fourcc == 0x34324258 || fourcc == 0x34324241;
  if (!red_low) return 0xff000000 | rgb;
  // Swaps the red and blue bytes and sets alpha: 0x112233 is stored as 0xff332211.
  return 0xff000000 | (rgb & 0xff) << 16 | (rgb & 0xff00) | (rgb >> 16 & 0xff);
}

int painted_buffer(const FakeFrame& frame) {
  int fd = ::memfd_create("fake-scan-out", MFD_CLOEXEC);
  uint64_t size = size_of(frame);
  // An empty buffer is handed out unmapped and unpainted.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 || size == 0) return fd;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return fd;
  auto* bytes = static_cast<uint8_t*>(mapped);
  uint32_t pitch = pitch_of(frame);
  for (uint32_t y = 0; y < frame.height; ++y) {
    uint64_t row = frame.offset + uint64_t{pitch} * y;
    // Pixels that would end past the buffer are left unpainted, so a scripted buffer_size smaller
    // than the layout still yields a buffer of exactly that size.
    for (uint32_t x = 0; x < frame.width && row + x * 4 + 4 <= size; ++x) {
      uint32_t pixel = stored_pixel(frame.fourcc, fake_pixel(x, y, frame.height, frame.seed));
      std::memcpy(bytes + row + x * 4, &pixel, 4);
    }
  }
  ::munmap(mapped, size);
  return fd;
}

// The last painted buffer and the script it was painted for.
struct PaintedFrame {
  FakeFrame frame;
  int fd = -1;
};
PaintedFrame painted;

int buffer_for(const FakeFrame& frame) {
  // The read end of a pipe whose write end is closed: a descriptor with no buffer behind it and no
  // size to map.
  if (frame.unmappable) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    ::close(ends[1]);
    return ends[0];
  }
  // Repaints only when the frame script, seed included, differs from the last painted one, closing
  // the old descriptor first.
  if (painted.fd < 0 || !(painted.frame == frame)) {
    if (painted.fd >= 0) ::close(painted.fd);
    painted.frame = frame;
    painted.fd = painted_buffer(frame);
  }
  // Hands out a duplicate, so closing the descriptor on release leaves the cached buffer open.
  return ::fcntl(painted.fd, F_DUPFD_CLOEXEC, 0);
}

std::vector<uint32_t> cursor_pixels;

}  // namespace

extern "C" {

FakeScanwell* fake_scanwell() { return &script; }

int scanwell_version() {
  ++script.version_calls;
  return script.version;
}

#ifndef FAKE_SCANWELL_LACKING
void* scanwell_open(const CaptureOpenConfig* config) {
  record_open(*config);
  FakeDevice* device = find_device(config->device);
  // record_open has already incremented open_calls, so failing_open counts from 1.
  if (!device || script.open_calls == script.failing_open) return nullptr;
  return new Context{device};
}
#endif

void scanwell_close(void* context) {
  ++script.close_calls;
  delete static_cast<Context*>(context);
}

int scanwell_list_displays(void* context, DisplayInfo* entries, int capacity) {
  ++script.list_calls;
  FakeDevice& device = *static_cast<Context*>(context)->device;
  // Copies no more entries than the caller's capacity or the 72 slots a device has. It still
  // returns the scripted count, so a count above capacity reports more displays than were copied.
  int written = std::clamp(std::min(device.count, capacity), 0, 72);
  std::copy_n(device.displays, written, entries);
  return device.count;
}

int scanwell_displays_changed(void*) {
  ++script.changed_calls;
  return script.displays_changed;
}

int scanwell_grab_desc(void*, FrameDesc* frame, void* release_handle) {
  ++script.grab_calls;
  // A negative result fails the grab before the seed moves or a frame is counted.
  if (script.grab_result < 0) return script.grab_result;
  ++script.frames_given;
  FakeFrame& scripted = script.frame;
  // Advancing the seed before buffer_for makes the cache miss, so a moving frame is repainted on
  // every grab.
  if (scripted.moving) ++scripted.seed;
  frame->fd = buffer_for(scripted);
  frame->width = scripted.width;
  frame->height = scripted.height;
  frame->fourcc = scripted.fourcc;
  frame->modifier = scripted.modifier;
  frame->plane_count = scripted.plane_count;
  frame->offsets[0] = scripted.offset;
  frame->pitches[0] = pitch_of(scripted);
  // The descriptor is stored in the release handle so that scanwell_frame_release closes this very
  // descriptor.
  std::memcpy(release_handle, &frame->fd, sizeof frame->fd);
  return script.grab_result;
}

void scanwell_frame_release(void*, void* release_handle) {
  ++script.release_calls;
  int fd = -1;
  // Reads back the descriptor the grab stored and closes it.
  std::memcpy(&fd, release_handle, sizeof fd);
  ::close(fd);
}

int scanwell_get_cursor(void*, CursorInfo* cursor) {
  ++script.cursor_calls;
  const FakeCursor& scripted = script.cursor;
  if (scripted.result < 0) return scripted.result;
  // Repainted on every call, so the image is whole again after a release has scribbled over it.
  cursor_pixels.resize(size_t{scripted.width} * scripted.height);
  for (uint32_t y = 0; y < scripted.height; ++y) {
    for (uint32_t x = 0; x < scripted.width; ++x) {
      cursor_pixels[size_t{y} * scripted.width + x] =
          fake_cursor_pixel(x, y, scripted.width, scripted.height);
    }
  }
  cursor->x = scripted.x;
  cursor->y = scripted.y;
  cursor->width = scripted.width;
  cursor->height = scripted.height;
  // A zero-sized cursor or has_pixels false reports no image.
  const bool has_image = scripted.has_pixels && !cursor_pixels.empty();
  cursor->pixels = has_image ? cursor_pixels.data() : nullptr;
  cursor->visible = scripted.visible;
  return scripted.result;
}

void scanwell_cursor_release(void*, CursorInfo*) {
  ++script.cursor_release_calls;
  // Overwrites the pixels with a fixed marker, so a reader that keeps using them after release
  // sees wrong values.
  std::ranges::fill(cursor_pixels, 0xDEADBEEFu);
}

// An empty error_text yields null.
const char* scanwell_error(void*) { return script.error_text[0] ? script.error_text : nullptr; }

const char* scanwell_render_node(void*) { return "/dev/dri/renderD128"; }

#ifndef FAKE_SCANWELL_LACKING
const char* scanwell_gpu_driver(void*) { return "fake"; }
#endif

}  // extern "C"
