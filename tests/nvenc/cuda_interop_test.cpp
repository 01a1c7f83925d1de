// CUDA set-up on a machine without NVIDIA: the real loader finds no
// libcuda.so.1; function tables of our own stand in for a driver that
// answers each step with a failure. Everything from FFmpeg's CUDA device on
// needs an NVIDIA GPU and is not reached here.
#include "engine/nvenc/cuda_interop.hpp"

#include <ffnvcodec/dynlink_loader.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <string>

#include "loop/stderr_capture.hpp"

namespace corvane {
namespace {

using test::StderrCapture;

TEST(CudaLoad, WithoutLibcudaIsResultSixAfterTheLoadersOwnLine) {
  StderrCapture log;
  auto cuda = load_cuda();
  ASSERT_FALSE(cuda.has_value());
  EXPECT_EQ(cuda.error(), 6);
  EXPECT_EQ(log.text(),
            "Cannot load libcuda.so.1\n"
            "[KMSNVENC] libcuda.so.1 is not loadable; the NVIDIA driver is missing\n");
}

// CUDA's codes beyond the few nv-codec-headers names.
constexpr CUresult invalid_value = CUresult(1);
constexpr CUresult no_device = CUresult(100);

// The driver the fake table plays.
struct FakeDriver {
  CUresult init = CUDA_SUCCESS;
  CUresult gl_devices = CUDA_SUCCESS;
  unsigned device_count = 1;
  CUdevice first_device = 0;
  bool names_errors = true;
  int init_calls = 0;
};
FakeDriver driver;

CUresult fake_init(unsigned int) {
  ++driver.init_calls;
  return driver.init;
}
CUresult fake_gl_get_devices(unsigned int* count, CUdevice* devices, unsigned int room,
                             CUGLDeviceList list) {
  EXPECT_EQ(room, 4u);
  EXPECT_EQ(list, CU_GL_DEVICE_LIST_ALL);
  *count = driver.device_count;
  if (driver.device_count > 0) devices[0] = driver.first_device;
  return driver.gl_devices;
}
CUresult fake_error_name(CUresult error, const char** name) {
  if (!driver.names_errors) return invalid_value;
  *name = error == no_device ? "CUDA_ERROR_NO_DEVICE" : "CUDA_ERROR_UNKNOWN";
  return CUDA_SUCCESS;
}

// A table as the loader would hand it out (freed by the same call), with
// no library behind it.
int fake_loader(CudaFunctions** functions) {
  *functions = static_cast<CudaFunctions*>(std::calloc(1, sizeof(CudaFunctions)));
  (*functions)->cuInit = fake_init;
  (*functions)->cuGLGetDevices = fake_gl_get_devices;
  (*functions)->cuGetErrorName = fake_error_name;
  return 0;
}

struct SetUpCase {
  const char* name;
  FakeDriver driver;
  const char* line;  // what the log starts with
};

class CudaSetUpSteps : public testing::TestWithParam<SetUpCase> {};

TEST_P(CudaSetUpSteps, FailWithResultSixAndTheirLine) {
  driver = GetParam().driver;
  av_log_set_level(AV_LOG_QUIET);
  auto cuda = load_cuda(fake_loader);
  ASSERT_TRUE(cuda.has_value());
  StderrCapture log;
  auto interop = CudaInterop::set_up(std::move(*cuda), 1, 64, 32);
  ASSERT_FALSE(interop.has_value());
  EXPECT_EQ(interop.error(), 6);
  EXPECT_EQ(log.text().substr(0, std::string(GetParam().line).size()), GetParam().line)
      << log.text();
  EXPECT_EQ(driver.init_calls, 1);
}

FakeDriver with(FakeDriver fake) { return fake; }

INSTANTIATE_TEST_SUITE_P(
    Steps, CudaSetUpSteps,
    testing::Values(SetUpCase{"InitFails", with({.init = no_device}),
                              "[KMSNVENC] cuInit failed: CUDA_ERROR_NO_DEVICE\n"},
                    SetUpCase{"UnnamedError", with({.init = CUresult(719), .names_errors = false}),
                              "[KMSNVENC] cuInit failed: CUresult 719\n"},
                    SetUpCase{"GlDevicesFail", with({.gl_devices = CUDA_ERROR_UNKNOWN}),
                              "[KMSNVENC] cuGLGetDevices failed: CUDA_ERROR_UNKNOWN\n"},
                    SetUpCase{"NoDeviceBehindGl", with({.device_count = 0}),
                              "[KMSNVENC] no CUDA device behind the capture GPU's GL context\n"},
                    // FFmpeg's CUDA device loads libcuda.so.1 itself, which is not here.
                    SetUpCase{"DeviceOpenFails", with({.first_device = 1}),
                              "[KMS] CUDA device open failed: "}),
    [](const auto& test_case) { return test_case.param.name; });

}  // namespace
}  // namespace corvane
