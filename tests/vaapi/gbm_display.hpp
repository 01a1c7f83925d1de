#pragma once
// An EGL display on the GBM platform of a DRM primary node. The lab's
// virtio-gpu has no GPU of its own: Mesa draws there with kms_swrast, which
// can read and write a DMA-BUF only through the dumb-buffer mapping that
// the kernel allows on the primary node, never on the render node whose
// EGL device the pipeline would otherwise use.
#include <gbm.h>

#include "engine/gl_state.hpp"

namespace corvane::test {

class GbmDisplay {
 public:
  // Opens card; a failure fails the lab check.
  explicit GbmDisplay(const char* card);
  GbmDisplay(const GbmDisplay&) = delete;
  GbmDisplay& operator=(const GbmDisplay&) = delete;
  // Terminates the EGL display before its GBM device goes: every GL state
  // made on it must be gone by then.
  ~GbmDisplay();

  // The display, as GL set-up asks for it.
  EglDisplayChoice choice();

 private:
  int fd_ = -1;
  gbm_device* device_ = nullptr;
  EGLDisplay display_ = EGL_NO_DISPLAY;
};

}  // namespace corvane::test
