/*
 * Loads the test driver library into this process, links a hand-made display context and driver
 * context to each other, and runs the driver's init entry point so libva calls on display() reach
 * the driver without any device. ffmpeg_device then wraps that same display as an FFmpeg VA-API
 * device.
 */
#include "test_va_display.hpp"

#include <dlfcn.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
}

namespace corvane::test {
namespace {

// libva checks a display through vaIsValid; with no device behind it, a display counts as valid
// exactly when a driver context is attached.
int always_valid(VADisplayContextP display) { return display->pDriverContext != nullptr; }

}  // namespace

TestVaDisplay::TestVaDisplay(const std::string& driver_path) {
  library_ = dlopen(driver_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) return;
  // The symbol name must match the one the test driver exports, or init stays null and ok()
  // reports false.
  auto init = reinterpret_cast<VADriverInit>(dlsym(library_, "__vaDriverInit_1_17"));
  if (!init) return;
  driver_.vtable = &vtable_;
  driver_.vtable_vpp = &vtable_vpp_;
  driver_.display_type = VA_DISPLAY_DRM;
  display_.vadpy_magic = VA_DISPLAY_MAGIC;
  display_.pDriverContext = &driver_;
  display_.vaIsValid = always_valid;
  driver_.pDisplayContext = &display_;
  initialised_ = init(&driver_) == VA_STATUS_SUCCESS;
}

TestVaDisplay::~TestVaDisplay() {
  // vaTerminate is only filled in once init has run, so it is called only after a successful init.
  if (initialised_) vtable_.vaTerminate(&driver_);
  if (library_) dlclose(library_);
}

BufferPtr TestVaDisplay::ffmpeg_device() {
  BufferPtr device(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VAAPI));
  if (!device) return device;
  auto* context = reinterpret_cast<AVHWDeviceContext*>(device->data);
  static_cast<AVVAAPIDeviceContext*>(context->hwctx)->display = display();
  if (av_hwdevice_ctx_init(device.get()) < 0) device.reset();
  return device;
}

}  // namespace corvane::test
