// The pipeline's VA half against the real libva and FFmpeg through the
// test VA driver: the video-processing conversion, FFmpeg's h264_vaapi and
// hevc_vaapi with our settings, the low-power fall-back, and the rate
// injection, checked
// by decoding the stream with FFmpeg's decoder and by the driver's log of
// every buffer it was given.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <va/va_drmcommon.h>
#include <unistd.h>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include "engine/decoded_video.hpp"
#include "engine/vaapi/cursor_surface.hpp"
#include "engine/vaapi/rate_injection.hpp"
#include "engine/vaapi/vaapi_encoder.hpp"
#include "engine/vaapi/vpp_stage.hpp"
#include "loop/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "test_va_display.hpp"

namespace corvane::test {
namespace {

constexpr int width = 320;
// 184 is 11.5 rows of 16, so the encoder codes 192 rows and the decoder has to crop back to 184,
// which the first test checks through got.height.
constexpr int height = 184;  // not a whole number of macroblocks: the stream crops

// Packs one XRGB pixel: red ramps from 0 to 255 across x and green down y, and blue alternates
// between 0x20 and 0xe0 in 40-pixel checker squares. For example, x=160 gives r=160*255/319=127,
// and (45,10) gives 1+0, which is odd, so blue is 0xe0.
uint32_t pattern(int x, int y) {
  uint32_t r = static_cast<uint32_t>(x * 255 / (width - 1));
  uint32_t g = static_cast<uint32_t>(y * 255 / (height - 1));
  uint32_t b = ((x / 40 + y / 40) % 2) ? 0xe0 : 0x20;
  return r << 16 | g << 8 | b;
}

// An XR24 picture in a memfd, which the driver maps as it maps a DMA-BUF.
struct ScanoutBuffer {
  // Stays -1 if memfd_create fails; the write then fails too, and the test records a failure
  // instead of crashing.
  int fd = -1;
  ScanoutBuffer() {
    fd = memfd_create("scanout", MFD_CLOEXEC);
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = pattern(x, y);
    }
    // Rows are packed with no padding, so the pitch is width*4 = 1280 bytes and the total is
    // 320*184*4 = 235520 bytes; import_scanout describes the buffer with these same figures.
    if (write(fd, pixels.data(), pixels.size() * 4) != static_cast<ssize_t>(pixels.size() * 4)) {
      ADD_FAILURE() << "memfd write";
    }
  }
  ~ScanoutBuffer() { close(fd); }
};

class VaEncodeTest : public ::testing::Test {
 protected:
  // Overwrites the log path for this test and clears the other driver variables, so a value set by
  // an earlier test (entry points, refused rates) does not carry into this one.
  void SetUp() override {
    setenv("CORVANE_TEST_VA_LOG", (dir_ / "driver.log").c_str(), 1);
    unsetenv("CORVANE_TEST_VA_ENTRYPOINTS");
    unsetenv("CORVANE_TEST_VA_REFUSE_RATE");
  }

  // Tests that set driver variables set them before calling this. The ASSERTs only return from
  // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
  void start() {
    display_.emplace(TEST_VA_DRIVER);
    ASSERT_TRUE(display_->ok());
    device_ = display_->ffmpeg_device();
    ASSERT_TRUE(device_);
    // The NV12 pool lives on the FFmpeg device built over the same display; both the conversion
    // output surfaces and the encoder's input come from it.
    nv12_frames_.reset(av_hwframe_ctx_alloc(device_.get()));
    auto* frames = reinterpret_cast<AVHWFramesContext*>(nv12_frames_->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = width;
    frames->height = height;
    ASSERT_EQ(av_hwframe_ctx_init(nv12_frames_.get()), 0);
  }

  // Needs start() first, because the settings carry the pool pointer.
  std::expected<CodecContextPtr, int> open_encoder(const char* name = "h264_vaapi") {
    return open_vaapi_encoder(VaapiEncoderSettings{.name = name,
                                                   .width = width,
                                                   .height = height,
                                                   .fps = 30,
                                                   .kbps = 2000,
                                                   .gop = 30,
                                                   .nv12_frames = nv12_frames_.get()});
  }

  // Wraps the memfd as a VA surface without copying it: one object, one layer, one plane. On
  // failure EXPECT records it and VA_INVALID_SURFACE is returned; the caller destroys the surface
  // with vaDestroySurfaces.
  VASurfaceID import_scanout(const ScanoutBuffer& buffer) {
    VADRMPRIMESurfaceDescriptor prime{};
    prime.fourcc = VA_FOURCC_BGRX;
    prime.width = width;
    prime.height = height;
    prime.num_objects = 1;
    prime.objects[0] = {buffer.fd, static_cast<uint32_t>(width * height * 4), 0};
    prime.num_layers = 1;
    prime.layers[0].drm_format = 0x34325258;  // XR24
    prime.layers[0].num_planes = 1;
    prime.layers[0].pitch[0] = width * 4;
    VASurfaceAttrib attributes[2]{};
    attributes[0].type = VASurfaceAttribMemoryType;
    attributes[0].flags = VA_SURFACE_ATTRIB_SETTABLE;
    attributes[0].value.type = VAGenericValueTypeInteger;
    // PRIME_2 tells libva that the pointer in the second attribute is a
    // VADRMPRIMESurfaceDescriptor.
    attributes[0].value.value.i = VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2;
    attributes[1].type = VASurfaceAttribExternalBufferDescriptor;
    attributes[1].flags = VA_SURFACE_ATTRIB_SETTABLE;
    attributes[1].value.type = VAGenericValueTypePointer;
    // Points at the local descriptor, which only needs to live through the vaCreateSurfaces call.
    attributes[1].value.value.p = &prime;
    VASurfaceID surface = VA_INVALID_SURFACE;
    EXPECT_EQ(vaCreateSurfaces(display_->display(), VA_RT_FORMAT_RGB32, width, height, &surface,
                               1, attributes, 2),
              VA_STATUS_SUCCESS);
    return surface;
  }

  // Converts input and encodes it frames times; every packet is kept.
  void encode(AVCodecContext* encoder, VppStage& vpp, VASurfaceID input, int frames,
              RateInjection* injection = nullptr) {
    for (int i = 0; i < frames; ++i) {
      FramePtr frame(av_frame_alloc());
      // Each frame takes a fresh NV12 surface from the pool.
      ASSERT_EQ(av_hwframe_get_buffer(nv12_frames_.get(), frame.get(), 0), 0);
      // Steps of 33333, which is 1000000/30 rounded down.
      frame->pts = i * 33333;
      ASSERT_EQ(vpp.convert(input, surface_of(*frame), width, height), 0);
      // Scoped to one loop pass, so the interposer covers this frame's send and drain and is gone
      // before the next frame.
      std::optional<EndPictureInterposer> interposer;
      if (injection) interposer.emplace(*injection);
      ASSERT_EQ(avcodec_send_frame(encoder, frame.get()), 0);
      // Drains after every frame, so packets are collected as soon as the encoder releases them.
      drain(encoder);
    }
  }

  void drain(AVCodecContext* encoder) {
    PacketPtr packet(av_packet_alloc());
    // Stops on the first non-zero return (no packet ready yet, or end of stream); unref lets the
    // same packet be reused.
    while (avcodec_receive_packet(encoder, packet.get()) == 0) {
      keep_packet(packet->data, packet->size, packet->flags & AV_PKT_FLAG_KEY, packet->pts,
                  &packets_);
      av_packet_unref(packet.get());
    }
  }

  // Rereads the whole file on each call; the tests use line counts taken earlier as offsets, so
  // they look only at lines written since.
  std::vector<std::string> driver_log() const {
    std::istringstream text(read_file(dir_ / "driver.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  // Optional so that a test can destroy the display and open a new one after changing driver
  // variables.
  std::optional<TestVaDisplay> display_;
  BufferPtr device_;
  BufferPtr nv12_frames_;
  // Accumulates across encode and drain calls; a test clears it itself when it needs a fresh
  // count.
  std::vector<Packet> packets_;
};

TEST_F(VaEncodeTest, ConvertedAndEncodedPicturesDecodeToTheScanout) {
  ASSERT_NO_FATAL_FAILURE(start());
  ScanoutBuffer scanout;
  VASurfaceID input = import_scanout(scanout);
  auto vpp = VppStage::create(display_->display(), width, height);
  ASSERT_TRUE(vpp);
  Picture want = yuv_picture(width, height, pattern);
  // Both codecs reuse the same conversion stage and input surface; only the packets are cleared.
  for (auto [encoder_name, decoder_name] : {std::pair{"h264_vaapi", "h264"}, {"hevc_vaapi", "hevc"}}) {
    packets_.clear();
    auto encoder = open_encoder(encoder_name);
    ASSERT_TRUE(encoder) << encoder_name;
    encode(encoder->get(), *vpp, input, 3);
    // A null frame flushes the encoder, and the drain after it collects the packets it held back.
    avcodec_send_frame(encoder->get(), nullptr);
    drain(encoder->get());
    ASSERT_EQ(packets_.size(), 3u) << encoder_name;
    EXPECT_TRUE(packets_[0].keyframe) << encoder_name;

    std::vector<Picture> pictures = decode(decoder_name, packets_);
    ASSERT_EQ(pictures.size(), 3u) << encoder_name;
    for (const Picture& got : pictures) {
      ASSERT_EQ(got.width, width) << encoder_name;
      ASSERT_EQ(got.height, height) << encoder_name;
      EXPECT_GE(psnr(got.y, want.y, width, Rect{0, 0, width, height}), 45) << encoder_name;
      // Chroma is compared at half resolution, 160x92.
      EXPECT_GE(psnr(got.u, want.u, width / 2, Rect{0, 0, width / 2, height / 2}), 45)
          << encoder_name;
      EXPECT_GE(psnr(got.v, want.v, width / 2, Rect{0, 0, width / 2, height / 2}), 45)
          << encoder_name;
    }
  }
  vaDestroySurfaces(display_->display(), &input, 1);
}

TEST_F(VaEncodeTest, EncoderFallsBackFromLowPowerWithoutALine) {
  struct Case {
    const char* entrypoints;
    bool opens;
    VAEntrypoint used;
  };
  // Where low-power is offered it must be chosen; full is used only when it is the only encoder
  // entry point; with none, open must fail.
  for (Case c : {Case{"low-power,full", true, VAEntrypointEncSliceLP},
                 Case{"full", true, VAEntrypointEncSlice},
                 Case{"low-power", true, VAEntrypointEncSliceLP},
                 Case{"none", false, VAEntrypointEncSlice}}) {
    setenv("CORVANE_TEST_VA_ENTRYPOINTS", c.entrypoints, 1);
    ASSERT_NO_FATAL_FAILURE(start());
    {
      StderrCapture log;
      auto encoder = open_encoder();
      EXPECT_EQ(encoder.has_value(), c.opens) << c.entrypoints;
      if (c.opens) {
        // A fallback must happen silently, with no line on stderr.
        EXPECT_EQ(log.count("[KMSVAAPI]"), 0u) << c.entrypoints << log.text();
        std::string config = "config profile=" + std::to_string(VAProfileH264ConstrainedBaseline) +
                             " entrypoint=" + std::to_string(c.used);
        std::vector<std::string> lines = driver_log();
        // Searches from the end, so the configuration created last is the one that must match.
        auto last_config = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
          return line.starts_with("config ");
        });
        ASSERT_NE(last_config, lines.rend());
        EXPECT_EQ(*last_config, config) << c.entrypoints;
      } else {
        // Error 6 is the expected result when no entry point exists, along with exactly one line
        // naming the encoder.
        EXPECT_EQ(encoder.error(), 6);
        EXPECT_EQ(log.count("[KMSVAAPI] h264_vaapi open failed: "), 1u) << log.text();
      }
    }
    // Torn down in the reverse order of creation (pool, device, display), so the next case's
    // start() builds all of them under its own variables.
    nv12_frames_.reset();
    device_.reset();
    display_.reset();
  }
}

// Two lowercase digits per byte, so {0x0a, 0xff} gives "0aff"; pair holds the NUL as its third
// byte.
std::string hex(std::span<const uint8_t> bytes) {
  std::string text;
  char pair[3];
  for (uint8_t value : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", value);
    text += pair;
  }
  return text;
}

TEST_F(VaEncodeTest, EveryEncodedPictureCarriesTheInjectedRates) {
  ASSERT_NO_FATAL_FAILURE(start());
  ScanoutBuffer scanout;
  VASurfaceID input = import_scanout(scanout);
  auto vpp = VppStage::create(display_->display(), width, height);
  auto encoder = open_encoder();
  ASSERT_TRUE(vpp && encoder);
  // Kept so the test can show that the interposer puts the driver's own entry back afterwards.
  auto own_end_picture = display_->vtable().vaEndPicture;
  // Two frames without injection, so the injected frames are not the stream's first.
  encode(encoder->get(), *vpp, input, 2);

  RateInjection injection{display_->display(), *rate_parameters(60, 3000), true, false};
  ASSERT_TRUE(end_picture_interposable(display_->display()));
  // Only lines written after this point belong to the injected frames.
  size_t before = driver_log().size();
  encode(encoder->get(), *vpp, input, 33, &injection);
  EXPECT_EQ(display_->vtable().vaEndPicture, own_end_picture);
  EXPECT_FALSE(injection.refused);

  std::string misc = " type=" + std::to_string(VAEncMiscParameterBufferType);
  std::vector<std::string> expected{
      misc + " size=64 bytes=" + hex(injection.parameters.rate_control),
      misc + " size=28 bytes=" + hex(injection.parameters.hrd),
      misc + " size=28 bytes=" + hex(injection.parameters.frame_rate)};
  std::vector<std::string> lines = driver_log();
  int encoded = 0;
  for (size_t i = before; i < lines.size(); ++i) {
    // Conversion pictures also log "end" lines; the video-processing entry point suffix excludes
    // them.
    bool encoder_end = lines[i].starts_with("end ") && !lines[i].ends_with(
        "entrypoint=" + std::to_string(VAEntrypointVideoProc));
    if (!encoder_end) continue;
    ++encoded;
    // Makes sure the three lines read below lie inside the injected window.
    ASSERT_GE(i, before + 3);
    for (size_t k = 0; k < 3; ++k) {
      // The three records must come immediately before the end of the picture, in this order: rate
      // control, HRD, frame rate.
      EXPECT_TRUE(lines[i - 3 + k].ends_with(expected[k])) << lines[i - 3 + k];
    }
  }
  // 33 counts every injected frame, so none escaped injection and none was counted twice.
  EXPECT_EQ(encoded, 33);
  // Outside the encoder calls the driver's own entry serves: no injection.
  size_t after = driver_log().size();
  encode(encoder->get(), *vpp, input, 1);
  lines = driver_log();
  for (size_t i = after; i < lines.size(); ++i) {
    // A 64-byte record is what rate control would log, so its absence shows that no injection
    // happened.
    EXPECT_EQ(lines[i].find(misc + " size=64"), std::string::npos) << lines[i];
  }
  vaDestroySurfaces(display_->display(), &input, 1);
}

TEST_F(VaEncodeTest, RefusedRatesAreLoggedOnceAndThePictureStillCompletes) {
  setenv("CORVANE_TEST_VA_REFUSE_RATE", "1", 1);
  ASSERT_NO_FATAL_FAILURE(start());
  ScanoutBuffer scanout;
  VASurfaceID input = import_scanout(scanout);
  auto vpp = VppStage::create(display_->display(), width, height);
  auto encoder = open_encoder();
  ASSERT_TRUE(vpp && encoder);
  auto own_end_picture = display_->vtable().vaEndPicture;

  // Refusal is set by the driver variable before start(), so the driver rejects these parameters.
  RateInjection injection{display_->display(), *rate_parameters(30, 1000), true, false};
  StderrCapture log;
  encode(encoder->get(), *vpp, input, 1, &injection);
  EXPECT_TRUE(injection.refused);
  // Exactly one line, so a refusal is reported once and not per buffer.
  EXPECT_EQ(log.count("[KMSVAAPI] rate parameters refused: "), 1u) << log.text();
  EXPECT_EQ(display_->vtable().vaEndPicture, own_end_picture);
  // The frame still yields its packet despite the refusal.
  EXPECT_EQ(packets_.size(), 1u);
  vaDestroySurfaces(display_->display(), &input, 1);
}

}  // namespace
}  // namespace corvane::test
