/*
 * Owns a DRM card descriptor and the GBM device made on it, and choice() hands GL set-up a
 * function that creates the EGL display on that device; the destructor releases display, GBM
 * device and descriptor in that order.
 */
#include "gbm_display.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "engine/lab_check.hpp"

namespace corvane::test {

GbmDisplay::GbmDisplay(const char* card) {
  fd_ = ::open(card, O_RDWR | O_CLOEXEC);
  if (fd_ < 0) lab_fail(std::string("cannot open ") + card);
  device_ = gbm_create_device(fd_);
  if (!device_) lab_fail(std::string("no GBM device on ") + card);
}

GbmDisplay::~GbmDisplay() {
  if (display_ != EGL_NO_DISPLAY) eglTerminate(display_);
  if (device_) gbm_device_destroy(device_);
  if (fd_ >= 0) ::close(fd_);
}

EglDisplayChoice GbmDisplay::choice() {
  return [this](const EglEntryPoints& egl) -> std::expected<EglDisplayPick, const char*> {
    // The display is kept in display_ so the destructor can terminate it.
    display_ = egl.get_platform_display(EGL_PLATFORM_GBM_KHR, device_, nullptr);
    if (display_ == EGL_NO_DISPLAY) return std::unexpected("GBM display");
    return EglDisplayPick{display_, EGL_WINDOW_BIT};
  };
}

}  // namespace corvane::test
