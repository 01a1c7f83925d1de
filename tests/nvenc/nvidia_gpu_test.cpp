// What only an NVIDIA GPU with NVENC can show: the owned texture drawn by
// GL, copied by CUDA into a frame of FFmpeg's CUDA pool and encoded by
// h264_nvenc and hevc_nvenc, the stream decoded by FFmpeg and compared with
// what was drawn; then a bit-rate change in place. Skipped where
// libcuda.so.1 does not load, as on every machine this project's CI and
// lab have: it has not run yet.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/decoded_video.hpp"
#include "engine/nvenc/cuda_interop.hpp"
#include "engine/nvenc/nvenc_encoder.hpp"
#include "engine/nvenc/owned_texture.hpp"
#include "engine/software_gl.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace corvane {
namespace {

constexpr int width = 320;
constexpr int height = 240;

bool libcuda_present() {
  void* handle = ::dlopen("libcuda.so.1", RTLD_LAZY);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

// The first EGL device that is not Mesa's software one.
EglDeviceChoice hardware_device() {
  return [](std::span<const EGLDeviceEXT> devices,
            const EglEntryPoints& egl) -> std::expected<EGLDeviceEXT, const char*> {
    for (EGLDeviceEXT device : devices) {
      const char* extensions = egl.query_device_string(device, EGL_EXTENSIONS);
      if (!extensions || !std::strstr(extensions, "EGL_MESA_device_software")) return device;
    }
    return std::unexpected("EGL device for the render node");
  };
}

// 0xRRGGBB at (x, y): gradients and blocks, top unlike bottom.
uint32_t pattern(int x, int y) {
  uint32_t red = static_cast<uint32_t>(x * 3) & 0xff;
  uint32_t green = y < height / 2 ? 40u + static_cast<uint32_t>(y) : 220u;
  uint32_t blue = ((x / 16 + y / 16) & 1) ? 190u : 70u;
  return red << 16 | green << 8 | blue;
}

void keep(const uint8_t* data, int32_t size, int32_t keyframe, int64_t pts_us, void* user) {
  auto& packets = *static_cast<std::vector<test::Packet>*>(user);
  packets.push_back({std::vector<uint8_t>(data, data + size), keyframe != 0, pts_us});
}

class NvidiaGpu : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!libcuda_present()) GTEST_SKIP() << "needs an NVIDIA GPU with NVENC";
  }
};

TEST_P(NvidiaGpu, EncodesWhatGlDrewAndTakesANewBitRateInPlace) {
  auto gl = create_gl_state_on(hardware_device(), 3);
  ASSERT_NE(gl, nullptr);
  auto owned = create_owned_texture(*gl, width, height);
  ASSERT_TRUE(owned.has_value());
  // texture_from takes RGBA bytes: red in the low byte.
  std::vector<uint32_t> rgba(width * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t rgb = pattern(x, y);
      rgba[y * width + x] = (rgb >> 16) | (rgb & 0xff00) | ((rgb & 0xff) << 16) | 0xff000000u;
    }
  }
  GLuint source = test::texture_from(&rgba, width, height);
  ASSERT_TRUE(owned->draw(source, CursorInfo{}));

  auto loaded = load_cuda();
  ASSERT_TRUE(loaded.has_value());
  auto cuda = CudaInterop::set_up(std::move(*loaded), owned->texture(), width, height);
  ASSERT_TRUE(cuda.has_value()) << "open result " << cuda.error();
  auto encoder =
      open_nvenc_encoder(GetParam(), NvencSettings{width, height, 30, 4000, 30}, (*cuda)->frames());
  ASSERT_TRUE(encoder.has_value());
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::vector<test::Packet> packets;
  for (int index = 0; index < 6; ++index) {
    if (index == 3) set_nvenc_rate(**encoder, 1500);
    ASSERT_EQ(av_hwframe_get_buffer((*cuda)->frames(), frame, 0), 0);
    ASSERT_EQ((*cuda)->copy_into(*frame), 0);
    ASSERT_EQ(
        encode_nvenc_frame(**encoder, *frame, *packet, 1000 + index, index == 0, keep, &packets),
        0);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  ASSERT_FALSE(packets.empty());
  EXPECT_TRUE(packets[0].keyframe);

  bool hevc = std::strncmp(GetParam(), "hevc", 4) == 0;
  auto pictures = test::decode(hevc ? "hevc" : "h264", packets);
  ASSERT_FALSE(pictures.empty());
  test::Picture wanted = test::yuv_picture(width, height, pattern);
  for (const test::Picture& picture : pictures) {
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, height);
    EXPECT_GT(test::psnr(picture.y, wanted.y, width, {0, 0, width, height}), 30.0);
  }
  encoder->reset();
  gl->make_current();
  (*cuda)->unregister();
  glDeleteTextures(1, &source);
}

INSTANTIATE_TEST_SUITE_P(BothCodecs, NvidiaGpu, testing::Values("h264_nvenc", "hevc_nvenc"));

}  // namespace
}  // namespace corvane
