#pragma once
// The test VA driver on a display made in the test process, without a DRM
// device: the real libva entry points dispatch to it as they would to a
// driver libva loaded itself. Options come from the environment at
// creation (see test_va_driver.cpp).
#include <va/va.h>
#include <va/va_backend.h>
#include <va/va_backend_vpp.h>

#include <memory>
#include <string>

#include "engine/vaapi/ffmpeg_owners.hpp"

namespace corvane::test {

class TestVaDisplay {
 public:
  // Loads the driver from path and initialises it; check ok().
  explicit TestVaDisplay(const std::string& driver_path);
  ~TestVaDisplay();
  TestVaDisplay(const TestVaDisplay&) = delete;
  TestVaDisplay& operator=(const TestVaDisplay&) = delete;

  bool ok() const { return initialised_; }
  VADisplay display() { return &display_; }
  VADriverVTable& vtable() { return vtable_; }
  // An FFmpeg VA-API device on this display.
  BufferPtr ffmpeg_device();

 private:
  void* library_ = nullptr;
  VADriverVTable vtable_{};
  VADriverVTableVPP vtable_vpp_{};
  VADriverContext driver_{};
  VADisplayContext display_{};
  bool initialised_ = false;
};

}  // namespace corvane::test
