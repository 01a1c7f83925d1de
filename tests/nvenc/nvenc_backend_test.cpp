// nvenc_backend through its table against the fake capture library, on a
// machine without an NVIDIA GPU: result 6 before anything is opened, every
// open result reachable past a loader that pretends to find libcuda.so.1,
// with its lines, everything grabbed handed back, and the software backend
// taking over for a device whose driver is NVIDIA's.
#include "engine/nvenc/nvenc_backend.h"

#include <ffnvcodec/dynlink_loader.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/backend_choice.hpp"
#include "engine/fake_scanwell.hpp"
#include "engine/isolated_process.hpp"
#include "engine/nvenc/nvenc_pipeline.hpp"
#include "engine/software_gl.hpp"
#include "loop/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "video/kms/device_probe.hpp"

namespace corvane {
namespace {

using test::StderrCapture;

constexpr const char* no_cursor_planes =
    "[KMS] cursor plane properties unreadable; the cursor comes through libscanwell on every "
    "frame\n";

// The fake, reset to one card with a lit 320x240 display.
FakeScanwell& fresh_fake() {
  ::setenv("CORVANE_SCANWELL_LIB", FAKE_SCANWELL, 1);
  FakeScanwell& fake = fake_scanwell_at(FAKE_SCANWELL);
  fake = FakeScanwell{};
  add_fake_display(add_fake_device(fake, "/dev/dri/card0"), fake_display(42, 7, "HDMI-A-1"));
  fake.frame.width = 320;
  fake.frame.height = 240;
  return fake;
}

// An empty table, as if libcuda.so.1 had loaded: open goes on to the
// steps after it, which fail before CUDA is called.
int loaded_cuda(CudaFunctions** functions) {
  *functions = static_cast<CudaFunctions*>(std::calloc(1, sizeof(CudaFunctions)));
  return 0;
}

// Seams past the CUDA load, on the given EGL device (null: the render node's).
NvencSeams past_cuda(EglDeviceChoice egl_device = nullptr) {
  NvencSeams seams;
  seams.egl_device = egl_device;
  seams.cuda = loaded_cuda;
  return seams;
}

// Every frame and cursor went back, every context that opened was closed.
void expect_all_handed_back(const FakeScanwell& fake, int failed_opens = 0) {
  EXPECT_EQ(fake.release_calls, fake.frames_given);
  EXPECT_EQ(fake.close_calls, fake.open_calls - failed_opens);
  EXPECT_EQ(fake.cursor_release_calls, fake.cursor_calls);
}

TEST(NvencBackendOpen, WithoutTheCaptureLibraryIsResultOne) {
  auto outcome = test::run_isolated([] {
    ::setenv("CORVANE_SCANWELL_LIB", "/nonexistent/libscanwell.so.0", 1);
    int32_t result = -100;
    auto pipeline = open_nvenc_pipeline(NvencOpenRequest{"", 0}, result, past_cuda());
    struct Opened {
      int32_t result;
      bool null;
    };
    return Opened{result, pipeline == nullptr};
  });
  ASSERT_TRUE(outcome.exited) << outcome.log;
  EXPECT_EQ(outcome.value.result, 1);
  EXPECT_TRUE(outcome.value.null);
}

TEST(NvencBackendOpen, WithoutLibcudaIsResultSixBeforeTheCaptureOrGl) {
  FakeScanwell& fake = fresh_fake();
  StderrCapture log;
  int32_t result = -100;
  CaptureSession* session = nvenc_backend.open("/dev/dri/card0", 42, "", 30, 2000, 30, &result);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(result, 6);
  EXPECT_EQ(log.text(),
            "Cannot load libcuda.so.1\n"
            "[KMSNVENC] libcuda.so.1 is not loadable; the NVIDIA driver is missing\n");
  EXPECT_EQ(fake.open_calls, 0);
  EXPECT_EQ(fake.frames_given, 0);
}

TEST(NvencBackendOpen, WithoutTheLibrarysRenderNodeGlFailsWithResultSeven) {
  FakeScanwell& fake = fresh_fake();
  StderrCapture log;
  int32_t result = -100;
  NvencOpenRequest request{"/dev/dri/card0", 42};
  EXPECT_EQ(open_nvenc_pipeline(request, result, past_cuda()), nullptr);
  EXPECT_EQ(result, 7);
  // This machine has no /dev/dri: the fake's render node does not exist.
  EXPECT_EQ(log.text(), std::string(no_cursor_planes) +
                            "[KMSVAAPI] cursor EGL render node failed: EGL error 12288\n"
                            "[KMSNVENC] EGL on /dev/dri/renderD128 failed\n");
  EXPECT_EQ(fake.open_calls, 2);  // the device, then the connector's CRTC
  EXPECT_EQ(fake.opens[1].crtc_id, 7u);
  expect_all_handed_back(fake);
}

TEST(NvencBackendOpen, RatesThatAreNotPositiveOpenNothing) {
  FakeScanwell& fake = fresh_fake();
  struct Case {
    int32_t fps, kbps, gop;
  };
  for (Case c : {Case{0, 2000, 30}, Case{30, 0, 30}, Case{30, 2000, 0}, Case{-1, 2000, 30}}) {
    StderrCapture log;
    int32_t result = -100;
    EXPECT_EQ(nvenc_backend.open("/dev/dri/card0", 42, "", c.fps, c.kbps, c.gop, &result), nullptr);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(log.text(),
              "[KMSNVENC] frame rate, bit rate and key-frame interval must be positive\n");
  }
  EXPECT_EQ(fake.open_calls, 0);
}

TEST(NvencBackendOpen, CaptureResultsPassThrough) {
  struct Case {
    int failing_open;
    int grab_result;
    int32_t connector;
    int32_t result;
  };
  for (Case c : {Case{1, 0, 42, 2}, Case{2, 0, 42, 2}, Case{0, -13, 42, 3}, Case{0, -19, 42, 4},
                 Case{0, -5, 42, 7}, Case{0, 0, 99, 4}}) {
    FakeScanwell& fake = fresh_fake();
    fake.failing_open = c.failing_open;
    fake.grab_result = c.grab_result;
    StderrCapture log;
    int32_t result = -100;
    NvencOpenRequest request{"/dev/dri/card0", c.connector};
    EXPECT_EQ(open_nvenc_pipeline(request, result, past_cuda()), nullptr);
    EXPECT_EQ(result, c.result) << c.grab_result << " on connector " << c.connector;
    expect_all_handed_back(fake, c.failing_open ? 1 : 0);
  }
}

TEST(NvencBackendOpen, AScanoutEglRefusesIsResultFive) {
  // On llvmpipe's own device the fake's memfd is no importable DMA-BUF; a
  // frame of more than four planes is refused before EGL is asked.
  for (uint32_t planes : {1u, 5u}) {
    FakeScanwell& fake = fresh_fake();
    fake.frame.plane_count = planes;
    StderrCapture log;
    int32_t result = -100;
    NvencOpenRequest request{"/dev/dri/card0", 42, "hevc_nvenc", 30, 2000, 30};
    EXPECT_EQ(open_nvenc_pipeline(request, result, past_cuda(test::software_device())), nullptr);
    EXPECT_EQ(result, 5) << planes;
    EXPECT_EQ(log.text(), std::string(no_cursor_planes) +
                              "[KMSNVENC] EGL refused the scanout's format or modifier\n");
    expect_all_handed_back(fake);
  }
}

TEST(NvencBackendOpen, ABufferOfUnknownSizeIsResultSeven) {
  FakeScanwell& fake = fresh_fake();
  fake.frame.unmappable = true;  // a pipe: no end to seek to
  StderrCapture log;
  int32_t result = -100;
  NvencOpenRequest request{"/dev/dri/card0", 42};
  EXPECT_EQ(open_nvenc_pipeline(request, result, past_cuda()), nullptr);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(log.text(), std::string(no_cursor_planes) + "[KMS] dma-buf size query failed\n");
  expect_all_handed_back(fake);
}

TEST(NvencBackendOpen, ATextureGlCannotHoldIsResultSevenWithBothLines) {
  FakeScanwell& fake = fresh_fake();
  fake.frame.width = 1u << 20;  // wider than any GL texture
  fake.frame.height = 2;
  StderrCapture log;
  int32_t result = -100;
  NvencOpenRequest request{"/dev/dri/card0", 42, "", 30, 2000, 30};
  EXPECT_EQ(open_nvenc_pipeline(request, result, past_cuda(test::software_device())), nullptr);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(log.text(), std::string(no_cursor_planes) +
                            "[KMSNVENC] owned RGBA texture failed: GL error 1281\n"
                            "[KMSNVENC] EGL on /dev/dri/renderD128 failed\n");
  expect_all_handed_back(fake);
}

TEST(NvencBackendClose, IgnoresNull) { nvenc_backend.close(nullptr); }

TEST(NvencFallBack, AnNvidiaDeviceIsServedByTheSoftwareBackendWithOneLine) {
  ::unsetenv("CORVANE_ENCODER");
  FakeScanwell& fake = fresh_fake();
  // A fixture tree whose card0 is driven by NVIDIA's kernel driver.
  test::TempDir root;
  std::filesystem::create_directories(root / "dev/dri");
  std::ofstream(root / "dev/dri/card0").put('\n');
  std::filesystem::create_directories(root / "sys/class/drm/card0/device");
  std::filesystem::create_symlink("../../../../bus/pci/drivers/nvidia",
                                  root / "sys/class/drm/card0/device/driver");
  DeviceProbe probe(built_backends(), root.path());
  StderrCapture log;
  auto found = probe.probe();
  ASSERT_TRUE(found.has_value()) << log.text();
  EXPECT_EQ(*found, "/dev/dri/card0");
  EXPECT_NE(log.text().find("[KMS] /dev/dri/card0: nvenc open failed with result 6 (hardware "
                            "encoder would not open); encoding with libx264 instead\n"),
            std::string::npos)
      << log.text();
  expect_all_handed_back(fake);
}

}  // namespace
}  // namespace corvane
