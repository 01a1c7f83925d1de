// vaapi_backend's open against the fake capture library: what it refuses
// before any GPU work, and that the first frame always goes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "engine/fake_scanwell.hpp"
#include "loop/stderr_capture.hpp"

namespace corvane {
namespace {

FakeScanwell& fresh_fake() {
  ::setenv("CORVANE_SCANWELL_LIB", FAKE_SCANWELL, 1);
  FakeScanwell& fake = fake_scanwell_at(FAKE_SCANWELL);
  fake = FakeScanwell{};
  add_fake_display(add_fake_device(fake, "/dev/dri/card0"), fake_display(42, 7, "HDMI-A-1"));
  fake.frame.width = 320;
  fake.frame.height = 240;
  return fake;
}

TEST(VaapiOpen, RefusedBeforeThePipelineIsUpWithItsResultAndLine) {
  struct Case {
    const char* name;
    uint32_t fourcc;
    int32_t fps;
    int32_t result;
    const char* line;
  };
  // This machine has no render node, so a mapped format gets as far as the
  // DRM device.
  const Case cases[] = {
      {"ar30", 808669761, 30, 5, "[KMSVAAPI] scanout format 808669761 has no VAAPI mapping\n"},
      {"xr24", 0x34325258, 30, 7, "[KMS] DRM device open failed: "},
      {"no_rate", 0x34325258, 0, 7,
       "[KMSVAAPI] frame rate, bit rate and key-frame interval must be positive\n"},
  };
  for (const Case& c : cases) {
    FakeScanwell& fake = fresh_fake();
    fake.frame.fourcc = c.fourcc;
    test::StderrCapture log;
    int32_t result = -100;
    CaptureSession* session =
        vaapi_backend.open("/dev/dri/card0", 42, "", c.fps, 2000, 30, &result);
    EXPECT_EQ(session, nullptr) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name << ": " << log.text();
    EXPECT_EQ(fake.release_calls, fake.frames_given) << c.name;
  }
  vaapi_backend.close(nullptr);
}

}  // namespace
}  // namespace corvane
