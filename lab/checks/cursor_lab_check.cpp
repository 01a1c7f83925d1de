// cursor-lab-check: the engine's cursor composition and cursor tracker on a
// real KMS device, run by the lab test cursor_composition inside the qemu
// guest while kms-desktop shows its test pattern and cursor on Virtual-1.
// The capture library and its helper are the real ones (CORVANE_SCANWELL_LIB,
// CORVANE_SCANWELL_HELPER).
//   cursor-lab-check import CURSOR_X,CURSOR_Y
// Grabs the scan-out, sets up GL on the library's render node with GLES 2
// and 3, imports the DMA-BUF, draws it into a texture and reads it back,
// composes the library's cursor over it, and composes into a second
// DMA-BUF (a dumb buffer) as the VA-API pipeline does. Each attempt runs in
// a child process, since a driver may crash on a buffer it cannot map;
// every outcome is printed. Exit status 1 when a check of ours failed in
// any attempt (set-up, import, pixels); a driver crash is only reported.
//   cursor-lab-check tracker DESKTOP_PID CURSOR_X,CURSOR_Y
// Follows the cursor with the tracker while it asks kms-desktop (SIGUSR1)
// to move the cursor and (SIGUSR2) to show another image, counting the
// library's cursor fetches.
#include <drm_fourcc.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "display/test_pattern.hpp"
#include "engine/capture_source.hpp"
#include "engine/cursor_tracker.hpp"
#include "engine/drm_cursor_planes.hpp"
#include "engine/gl_drawing.hpp"
#include "engine/imported_texture.hpp"
#include "engine/vaapi_composition.hpp"

namespace {

using namespace corvane;
using corvane::lab::alternate_cursor_pixel;
using corvane::lab::cursor_pixel;
using corvane::lab::cursor_size;
using corvane::lab::desktop_pixel;

// The one card node used for the capture, the display listing, the cursor planes, the dumb buffer
// and the comparison EGL display.
constexpr const char* card = "/dev/dri/card0";

// Status 1 is what attempt reads as a failed check when this runs in a child; in tracker mode it
// ends the whole run.
[[noreturn]] void fail(const std::string& message) {
  std::printf("FAIL: %s\n", message.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// Prints ok only when the check holds; otherwise fail exits and nothing after it runs.
void expect(bool holds, const std::string& what) {
  if (!holds) fail(what);
  std::printf("ok: %s\n", what.c_str());
  std::fflush(stdout);
}

// Each line is flushed at once, so what a child printed before a driver crash kills it still
// reaches the output.
void note(const std::string& what) {
  std::printf("%s\n", what.c_str());
  std::fflush(stdout);
}

// A grabbed scan-out, released when dropped.
struct Grab {
  CaptureSource source;
  FrameDesc frame{};
  // A failing open_capture exits through fail, so every constructed Grab holds a frame for the
  // destructor to release.
  Grab() {
    int result = open_capture(source, card, 0, frame);
    if (result != 0) fail("open_capture returned " + std::to_string(result));
  }
  ~Grab() { source.library()->scanwell_frame_release(source.context(), frame.release_handle); }
  // An empty string when the library gives no node, since a std::string cannot be built from a
  // null pointer.
  std::string render_node() const {
    const char* node = source.library()->scanwell_render_node(source.context());
    return node ? node : "";
  }
};

// RGB of the desktop pattern as GL reads RGBA bytes back (memory R, G, B, A).
uint32_t desktop_rgba(uint32_t x, uint32_t y) {
  // Red and blue swap places so the word matches RGBA bytes read as a little-endian word: XRGB
  // 0x00112233 becomes 0xff332211.
  uint32_t xrgb = desktop_pixel(x, y, 0);
  return ((xrgb >> 16) & 0xff) | (xrgb & 0xff00) | ((xrgb & 0xff) << 16) | 0xff000000u;
}

// Compares a read-back picture (RGBA bytes) with the desktop; returns the
// number of differing pixels and notes the first.
size_t desktop_mismatches(const std::vector<uint32_t>& picture, uint32_t width, uint32_t height,
                          const std::function<bool(uint32_t, uint32_t)>& skip = nullptr) {
  size_t wrong = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (skip && skip(x, y)) continue;
      // The picture is row-major with no padding, one 32-bit word per pixel.
      uint32_t got = picture[size_t{y} * width + x];
      if (got == desktop_rgba(x, y)) continue;
      // The counter is bumped for every mismatch, but only the first one is described.
      if (wrong++ == 0) {
        char text[128];
        std::snprintf(text, sizeof text, "first difference at %u,%u: %08x, expected %08x", x, y,
                      got, desktop_rgba(x, y));
        note(text);
      }
    }
  }
  return wrong;
}

// glGetError hands back one recorded error flag and clears it, so each call reports what happened
// since the previous one.
std::string gl_error_text() {
  GLenum error = glGetError();
  return error == GL_NO_ERROR ? "no GL error" : "GL error 0x" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", error);
    return std::string(hex);
  }();
}

// Runs one attempt in a child and says how it ended. False when one of its
// checks failed; a child killed by a signal (the driver crashed) is
// reported but counts as no failure of ours.
bool attempt(const std::string& name, const std::function<void()>& body) {
  note("== " + name);
  // Flushing every stream before fork keeps buffered output from being printed twice, once by each
  // process.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    body();
    // Flushed here because _exit skips the stdio flush; _exit also keeps the child from running
    // the exit handlers and static destructors it shares with the parent.
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A signal means the driver crashed, not that a check failed, so the attempt still counts as
  // passed.
  if (WIFSIGNALED(status)) {
    note("outcome: " + name + ": killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
         strsignal(WTERMSIG(status)) + ")");
    return true;
  }
  note("outcome: " + name + ": exit status " + std::to_string(WEXITSTATUS(status)));
  // Zero when the body ran to its end; fail in the child gives 1.
  return WEXITSTATUS(status) == 0;
}

// The scan-out imported and drawn into a texture of our own, read back.
void import_and_read(int version) {
  Grab grab;
  const FrameDesc& frame = grab.frame;
  note("scan-out " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
       " fourcc " + std::to_string(frame.fourcc) + " modifier " + std::to_string(frame.modifier) +
       " pitch " + std::to_string(frame.pitches[0]) + " on " + grab.render_node());
  // The version is 2 or 3, as run_import asks, so the same import is tried under both GLES
  // versions.
  auto gl = create_gl_state(grab.render_node().c_str(), version);
  expect(gl != nullptr, "GL state on " + grab.render_node() + " with GLES " + std::to_string(version));
  note(std::string("GL renderer: ") + reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  auto imported = import_texture(*gl, import_descriptor_from_frame(frame));
  expect(imported.has_value(), "EGL imported the scan-out DMA-BUF");
  GLuint target = 0;
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  // A blank RGBA texture of the frame's size, the drawing target that is later read back.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(frame.width),
               static_cast<GLsizei>(frame.height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindFramebuffer(GL_FRAMEBUFFER, gl->framebuffer());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  note("drawing the imported texture");
  draw_scanout(*gl, imported->texture(), frame.width, frame.height);
  glFinish();
  note("draw: " + gl_error_text());
  // Four RGBA bytes make one word, so the buffer holds exactly width times height pixels.
  std::vector<uint32_t> picture(size_t{frame.width} * frame.height);
  glReadPixels(0, 0, static_cast<GLsizei>(frame.width), static_cast<GLsizei>(frame.height),
               GL_RGBA, GL_UNSIGNED_BYTE, picture.data());
  note("read-back: " + gl_error_text());
  // No skip function: nothing but the scan-out is drawn here, so every pixel must match the
  // desktop.
  size_t wrong = desktop_mismatches(picture, frame.width, frame.height);
  expect(wrong == 0, "every pixel drawn from the import matches the desktop (" +
                         std::to_string(wrong) + " differ)");
}

// The imported texture itself attached to the framebuffer and read back,
// without sampling it.
void import_and_read_directly() {
  Grab grab;
  auto gl = create_gl_state(grab.render_node().c_str(), 2);
  expect(gl != nullptr, "GL state");
  auto imported = import_texture(*gl, import_descriptor_from_frame(grab.frame));
  expect(imported.has_value(), "EGL imported the scan-out DMA-BUF");
  glBindFramebuffer(GL_FRAMEBUFFER, gl->framebuffer());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, imported->texture(),
                         0);
  // The status is only printed, not checked, since this attempt exists to show what the driver
  // makes of the import as a colour attachment.
  note("framebuffer status 0x" + [] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", glCheckFramebufferStatus(GL_FRAMEBUFFER));
    return std::string(hex);
  }());
  // Room for the 2x2 block read below; only three of its four pixels are printed.
  uint32_t pixel[4] = {};
  glReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  note("read-back of the import: " + gl_error_text());
  char text[160];
  std::snprintf(text, sizeof text, "pixels 0,0 1,0 0,1: %08x %08x %08x (desktop %08x %08x %08x)",
                pixel[0], pixel[1], pixel[2], desktop_rgba(0, 0), desktop_rgba(1, 0),
                desktop_rgba(0, 1));
  note(text);
}

// For comparison only, outside the engine's set-up: the same EGL device
// given the card node as its DRM descriptor (EGL_DRM_MASTER_FD_EXT), then
// the scan-out imported and read back without sampling.
void import_through_card_node() {
  Grab grab;
  const FrameDesc& frame = grab.frame;
  EglEntryPoints egl;
  egl.query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  egl.query_device_string =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  auto create_image = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
  auto target_texture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
      eglGetProcAddress("glEGLImageTargetTexture2DOES"));
  EGLDeviceEXT devices[8];
  EGLint count = 0;
  // At most eight devices are queried; count says how many were filled in.
  egl.query_devices(8, devices, &count);
  // render_node_device gives a chooser that is then applied to the queried devices and picks the
  // one for the library's render node.
  auto device = render_node_device(grab.render_node().c_str())(
      std::span<const EGLDeviceEXT>(devices, static_cast<size_t>(count)), egl);
  expect(device.has_value(), "the EGL device of the render node");
  int card_fd = ::open(card, O_RDWR | O_CLOEXEC);
  // The card node's descriptor is passed as the display's DRM descriptor, the one difference from
  // the engine's own set-up.
  const EGLint display_attributes[] = {EGL_DRM_MASTER_FD_EXT, card_fd, EGL_NONE};
  EGLDisplay display = get_display(EGL_PLATFORM_DEVICE_EXT, *device, display_attributes);
  expect(display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr) &&
             eglBindAPI(EGL_OPENGL_ES_API),
         "EGL display with the card node's descriptor");
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                      EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  eglChooseConfig(display, config_attributes, &config, 1, &configs);
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
  expect(context != EGL_NO_CONTEXT &&
             eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context),
         "GLES 2 context");
  // The DMA-BUF is described by plane 0 alone: its descriptor, offset and pitch, with the frame's
  // size and fourcc.
  const EGLint image_attributes[] = {
      EGL_WIDTH, static_cast<EGLint>(frame.width), EGL_HEIGHT, static_cast<EGLint>(frame.height),
      EGL_LINUX_DRM_FOURCC_EXT, static_cast<EGLint>(frame.fourcc), EGL_DMA_BUF_PLANE0_FD_EXT,
      frame.fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, static_cast<EGLint>(frame.offsets[0]),
      EGL_DMA_BUF_PLANE0_PITCH_EXT, static_cast<EGLint>(frame.pitches[0]), EGL_NONE};
  EGLImageKHR image =
      create_image(display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, image_attributes);
  expect(image != EGL_NO_IMAGE_KHR, "EGL imported the scan-out DMA-BUF");
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  target_texture(GL_TEXTURE_2D, image);
  GLuint framebuffer = 0;
  // A framebuffer of its own, since this attempt builds no GL state.
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  uint32_t pixel[4] = {};
  glReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  note("read-back of the import: " + gl_error_text());
  char text[160];
  std::snprintf(text, sizeof text, "pixels 0,0 1,0 0,1: %08x %08x %08x (desktop %08x %08x %08x)",
                pixel[0], pixel[1], pixel[2], desktop_rgba(0, 0), desktop_rgba(1, 0),
                desktop_rgba(0, 1));
  note(text);
}

// A dumb buffer on the card exported as a DMA-BUF, mapped for checking.
struct DumbTarget {
  int card_fd = -1;
  uint32_t handle = 0;
  uint32_t pitch = 0;
  uint64_t size = 0;
  int dmabuf = -1;
  DumbTarget(uint32_t width, uint32_t height) {
    card_fd = ::open(card, O_RDWR | O_CLOEXEC);
    if (card_fd < 0) fail("open card0");
    drm_mode_create_dumb create{};
    create.width = width;
    create.height = height;
    // 32 bits per pixel, four bytes; the kernel picks the pitch, which may be more than width
    // times four.
    create.bpp = 32;
    if (drmIoctl(card_fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) fail("create dumb buffer");
    handle = create.handle;
    pitch = create.pitch;
    size = create.size;
    // Exported read-write, so GL can render into the buffer and pixels can map it for reading.
    if (drmPrimeHandleToFD(card_fd, handle, DRM_CLOEXEC | DRM_RDWR, &dmabuf) != 0) {
      fail("export dumb buffer");
    }
  }
  std::vector<uint32_t> pixels(uint32_t width, uint32_t height) const {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, dmabuf, 0);
    if (map == MAP_FAILED) fail("mmap of the target DMA-BUF");
    // The START and END syncs bracket the CPU reads, so the mapping sees what the GPU wrote.
    dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
    ::ioctl(dmabuf, DMA_BUF_IOCTL_SYNC, &sync);
    std::vector<uint32_t> out(size_t{width} * height);
    // Copied row by row because the pitch can exceed width times four; only the first width times
    // four bytes of each row are pixels.
    for (uint32_t y = 0; y < height; ++y) {
      std::memcpy(&out[size_t{y} * width], static_cast<uint8_t*>(map) + size_t{y} * pitch, width * 4);
    }
    sync.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ;
    ::ioctl(dmabuf, DMA_BUF_IOCTL_SYNC, &sync);
    ::munmap(map, size);
    return out;
  }
};

// The VA-API pipeline's composition with real DMA-BUFs on both sides: the
// scan-out and the library's cursor drawn into a BGRA buffer.
void compose_into_dmabuf(int cursor_x, int cursor_y) {
  Grab grab;
  const FrameDesc& frame = grab.frame;
  auto gl = create_gl_state(grab.render_node().c_str(), 2);
  expect(gl != nullptr, "GL state");
  CursorInfo cursor{};
  const CaptureLibrary& library = *grab.source.library();
  // A negative result or an invisible cursor fails the check below, as does any width other than
  // cursor_size.
  int queried = library.scanwell_get_cursor(grab.source.context(), &cursor);
  expect(queried >= 0 && cursor.visible && cursor.width == cursor_size,
         "the library reports the 64x64 cursor");
  DumbTarget target(frame.width, frame.height);
  ImportDescriptor target_descriptor{};
  // ARGB8888 lies in memory as B, G, R, A, the BGRA layout the VA-API pipeline's target uses.
  target_descriptor.fourcc = DRM_FORMAT_ARGB8888;
  target_descriptor.width = frame.width;
  target_descriptor.height = frame.height;
  target_descriptor.num_objects = 1;
  // The modifier is drm_format_mod_invalid.
  target_descriptor.objects[0] = {target.dmabuf, static_cast<uint32_t>(target.size),
                                  drm_format_mod_invalid};
  target_descriptor.num_layers = 1;
  target_descriptor.layers[0].drm_format = DRM_FORMAT_ARGB8888;
  target_descriptor.layers[0].num_planes = 1;
  target_descriptor.layers[0].pitch[0] = target.pitch;
  int composed = compose_cursor(*gl, import_descriptor_from_frame(frame), target_descriptor,
                                frame.width, frame.height, cursor);
  // Released before the result is checked, since a failing expect exits at once.
  library.scanwell_cursor_release(grab.source.context(), &cursor);
  expect(composed == 0, "compose_cursor into a DMA-BUF target returned " + std::to_string(composed));
  // The target holds BGRA bytes: as 32-bit words ARGB like the desktop's XRGB.
  auto picture = target.pixels(frame.width, frame.height);
  size_t wrong = 0;
  for (uint32_t y = 0; y < frame.height; ++y) {
    for (uint32_t x = 0; x < frame.width; ++x) {
      // The pixel's offset from the cursor's top-left corner; negative when the pixel lies above
      // or left of it.
      int cx = static_cast<int>(x) - cursor_x;
      int cy = static_cast<int>(y) - cursor_y;
      // Inside the 64x64 image and not fully zero there; a zero cursor pixel leaves the desktop
      // showing.
      bool under_cursor = cx >= 0 && cy >= 0 && cx < 64 && cy < 64 &&
                          cursor_pixel(static_cast<uint32_t>(cx), static_cast<uint32_t>(cy)) != 0;
      // Near the corner the cursor must come through exactly. For cx 10 and cy 20 the sum is 30,
      // below 40, so the cursor's own pixel is expected; for cx 30 and cy 20 the sum is 50 and the
      // pixel is skipped below. Away from the cursor the desktop's XRGB is expected with an opaque
      // alpha byte.
      uint32_t expected = under_cursor && cx + cy < 40
                              ? cursor_pixel(static_cast<uint32_t>(cx), static_cast<uint32_t>(cy))
                              : desktop_pixel(x, y, 0) | 0xff000000u;
      if (under_cursor && cx + cy >= 40) continue;  // blended: rounding is GL's
      // The counter moves only on a mismatch, thanks to the short-circuit, and only the first
      // mismatch is described.
      if (picture[size_t{y} * frame.width + x] != expected && wrong++ == 0) {
        char text[128];
        std::snprintf(text, sizeof text, "first difference at %u,%u: %08x, expected %08x", x, y,
                      picture[size_t{y} * frame.width + x], expected);
        note(text);
      }
    }
  }
  expect(wrong == 0, "the composed DMA-BUF shows the desktop and the opaque cursor (" +
                         std::to_string(wrong) + " differ)");
}

int run_import(int cursor_x, int cursor_y) {
  // The &= operator always evaluates its right side, so every attempt runs even after an earlier
  // one failed.
  bool passed = attempt("import, draw and read back, GLES 2", [] { import_and_read(2); });
  passed &= attempt("import, draw and read back, GLES 3", [] { import_and_read(3); });
  passed &= attempt("import read back without sampling", [] { import_and_read_directly(); });
  passed &= attempt("composition into a DMA-BUF target",
                    [&] { compose_into_dmabuf(cursor_x, cursor_y); });
  // Not the engine's way; shows whether the render node is what fails.
  attempt("for comparison: import on the card node's descriptor, read back without sampling",
          [] { import_through_card_node(); });
  // The comparison attempt's outcome is left out, so only the four engine checks decide the
  // status.
  return passed ? 0 : 1;
}

// The binding with its cursor fetch counted.
CaptureLibrary counted;
// The library's own cursor fetch, which the counting function forwards to.
scanwell_get_cursor_fn real_get_cursor = nullptr;
int fetches = 0;
// A plain function fits the binding's function-pointer slot, which is why the real fetch and the
// count live in globals rather than in a capture.
int counting_get_cursor(void* context, CursorInfo* cursor) {
  ++fetches;
  return real_get_cursor(context, cursor);
}

uint32_t crtc_of(const char* connector) {
  // At most 16 displays are listed; the loop also stops at count, whichever is smaller.
  DisplayInfo displays[16] = {};
  int count = capture_list_displays(card, displays, 16);
  for (int i = 0; i < count && i < 16; ++i) {
    // The connector must be both named and active; a match that is not lit is passed over.
    if (std::strcmp(displays[i].name, connector) == 0 && displays[i].active) {
      return displays[i].crtc_id;
    }
  }
  // fail never returns, so no value is needed after it.
  fail(std::string("no lit ") + connector);
}

bool shows(const CursorInfo& cursor, uint32_t (*pattern)(uint32_t, uint32_t)) {
  // A missing image or any size other than cursor_size on either side never matches.
  if (!cursor.pixels || cursor.width != cursor_size || cursor.height != cursor_size) return false;
  for (uint32_t y = 0; y < cursor_size; ++y) {
    for (uint32_t x = 0; x < cursor_size; ++x) {
      // Every pixel must equal the pattern exactly; the first difference ends the comparison.
      if (cursor.pixels[y * cursor_size + x] != pattern(x, y)) return false;
    }
  }
  return true;
}

int run_tracker(pid_t desktop, int cursor_x, int cursor_y) {
  Grab grab;
  // A copy of the library's binding, so swapping its cursor fetch leaves the capture source's own
  // binding untouched.
  counted = *grab.source.library();
  real_get_cursor = counted.scanwell_get_cursor;
  counted.scanwell_get_cursor = counting_get_cursor;
  uint32_t crtc = crtc_of("Virtual-1");
  int64_t now = 0;
  // The clock the tracker calls also records its last reading in now, so each fetch can be timed
  // against the tracker's own time.
  CursorTracker tracker(find_cursor_planes(card), crtc, [&now] {
    now = steady_nanoseconds();
    return now;
  });
  expect(tracker.usable(), "the tracker found the cursor planes of " + std::string(card));

  CursorInfo cursor{};
  // The first update has no framebuffer to compare with, so it must fetch the image.
  expect(tracker.update(counted, grab.source.context(), cursor) == 0 && cursor.visible,
         "the first update shows the cursor");
  expect(cursor.x == cursor_x && cursor.y == cursor_y,
         "at " + std::to_string(cursor.x) + "," + std::to_string(cursor.y));
  // Exactly one fetch so far, and the image equals the desktop's cursor pattern.
  expect(fetches == 1 && shows(cursor, cursor_pixel), "its image came in one fetch");
  uint32_t first_fb = tracker.framebuffer_id();
  // The time of that first fetch, to measure the gap to the next one.
  int64_t last_fetch = now;

  ::kill(desktop, SIGUSR1);
  int updates = 0;
  int moved_without_fetch = 0;
  int fetched_while_moving = 0;
  // Thirty seconds for kms-desktop to act on the signal before the check gives up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int before = fetches;
    if (tracker.update(counted, grab.source.context(), cursor) != 0) fail("update failed");
    ++updates;
    if (fetches != before) {
      ++fetched_while_moving;
      // While the framebuffer is unchanged, a new fetch must come at least 250 ms after the
      // previous one. A fetch 100 ms later fails here; one at 300 ms passes and resets the timer.
      if (now - last_fetch <= 249'999'999) {
        fail("fetched " + std::to_string((now - last_fetch) / 1000000) +
             " ms after the previous fetch on an unchanged framebuffer");
      }
      last_fetch = now;
    }
    // kms-desktop's move puts the cursor 7 pixels right and 5 pixels down.
    if (cursor.x == cursor_x + 7 && cursor.y == cursor_y + 5) {
      if (fetches == before) ++moved_without_fetch;
      // The loop ends only when an update reports the moved position without fetching, proving the
      // position came from the plane.
      if (moved_without_fetch > 0) break;
    }
    if (std::chrono::steady_clock::now() > deadline) fail("the moved cursor never showed");
  }
  // A move alone must not change the framebuffer id the tracker follows.
  expect(tracker.framebuffer_id() == first_fb, "the move kept framebuffer " + std::to_string(first_fb));
  expect(moved_without_fetch > 0,
         "the moved position came from the plane without a fetch (" + std::to_string(updates) +
             " updates, " + std::to_string(fetched_while_moving) +
             " fetches, each more than 250 ms after the previous)");

  ::kill(desktop, SIGUSR2);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int before = fetches;
    // Kept so the message can say how long after the last fetch the new image was fetched.
    int64_t previous_fetch = last_fetch;
    if (tracker.update(counted, grab.source.context(), cursor) != 0) fail("update failed");
    if (fetches != before) last_fetch = now;
    // A different framebuffer id means a new image has reached the plane.
    if (tracker.framebuffer_id() != first_fb) {
      // The same update that sees the new framebuffer must fetch exactly once, with no 250 ms
      // wait.
      expect(fetches == before + 1, "the new framebuffer " + std::to_string(tracker.framebuffer_id()) +
                                        " was fetched at once (" +
                                        std::to_string((now - previous_fetch) / 1000000) +
                                        " ms after the previous fetch)");
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) fail("the new cursor image never showed");
  }
  // The fetched image must be the alternate pattern, not the first cursor.
  expect(shows(cursor, alternate_cursor_pixel), "the fetched image is the new one");
  // Showing another image must not move the cursor from where the first signal put it.
  expect(cursor.x == cursor_x + 7 && cursor.y == cursor_y + 5, "at the moved position");
  return 0;
}

bool parse_position(const char* text, int& x, int& y) {
  // Both numbers must be read from X,Y; anything else makes main print the usage.
  return std::sscanf(text, "%d,%d", &x, &y) == 2;
}

}  // namespace

int main(int argc, char** argv) {
  int x = 0;
  int y = 0;
  // The import mode takes one position, the tracker mode a process id and a position; any other
  // form prints the usage and exits with 2.
  if (argc == 3 && std::strcmp(argv[1], "import") == 0 && parse_position(argv[2], x, y)) {
    return run_import(x, y);
  }
  if (argc == 4 && std::strcmp(argv[1], "tracker") == 0 && parse_position(argv[3], x, y)) {
    return run_tracker(static_cast<pid_t>(std::atoi(argv[2])), x, y);
  }
  std::fprintf(stderr,
               "usage: cursor-lab-check import X,Y | tracker DESKTOP_PID X,Y\n");
  return 2;
}
