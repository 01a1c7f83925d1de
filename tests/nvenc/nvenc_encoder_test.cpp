// The NVENC encoder's settings against FFmpeg's real h264_nvenc and
// hevc_nvenc (present in Debian's FFmpeg, usable only with NVIDIA's
// libraries), the rate rule, and the refusals that need no GPU.
#include "engine/nvenc/nvenc_encoder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/opt.h>
}

#include <climits>
#include <string>

#include "loop/stderr_capture.hpp"

namespace corvane {
namespace {

using test::StderrCapture;

// The value an option holds, as a number: named constants ("p1", "ull",
// "vbr") are looked up in the option's own unit.
int64_t option_value(void* object, const char* name) {
  int64_t value = 0;
  EXPECT_GE(av_opt_get_int(object, name, 0, &value), 0) << name;
  return value;
}

int64_t expected_value(void* object, const NvencOption& option) {
  const AVOption* described = av_opt_find(object, option.name, nullptr, 0, 0);
  if (described && described->unit) {
    const AVOption* constant = av_opt_find(object, option.value, described->unit, 0, 0);
    if (constant) return constant->default_val.i64;
  }
  return std::stoll(option.value);
}

class NvencEncoders : public testing::TestWithParam<const char*> {};

TEST_P(NvencEncoders, TakeEveryLowLatencyOptionAndTheStreamSettings) {
  const AVCodec* codec = avcodec_find_encoder_by_name(GetParam());
  ASSERT_NE(codec, nullptr) << GetParam() << " is missing from this FFmpeg";
  CodecContextPtr context(avcodec_alloc_context3(codec));
  configure_nvenc_context(*context, NvencSettings{1920, 1080, 60, 8000, 120}, nullptr);
  StderrCapture log;
  ASSERT_TRUE(set_nvenc_options(*context, GetParam()));
  EXPECT_EQ(log.text(), "");

  for (const NvencOption& option : nvenc_options) {
    EXPECT_EQ(option_value(context->priv_data, option.name),
              expected_value(context->priv_data, option))
        << option.name << " " << option.value;
  }
  EXPECT_EQ(context->width, 1920);
  EXPECT_EQ(context->height, 1080);
  EXPECT_EQ(context->pix_fmt, AV_PIX_FMT_CUDA);
  EXPECT_EQ(context->sw_pix_fmt, AV_PIX_FMT_RGB0);
  EXPECT_EQ(context->time_base.num, 1);
  EXPECT_EQ(context->time_base.den, 1000000);
  EXPECT_EQ(context->framerate.num, 60);
  EXPECT_EQ(context->framerate.den, 1);
  EXPECT_EQ(context->bit_rate, 8'000'000);
  EXPECT_EQ(context->rc_max_rate, 20'000'000);
  EXPECT_EQ(context->rc_buffer_size, 20'000'000);
  EXPECT_EQ(context->max_b_frames, 0);
  EXPECT_EQ(context->gop_size, 120);
  EXPECT_EQ(context->color_primaries, AVCOL_PRI_SMPTE170M);
  EXPECT_EQ(context->color_trc, AVCOL_TRC_SMPTE170M);
  EXPECT_EQ(context->colorspace, AVCOL_SPC_SMPTE170M);
  EXPECT_EQ(context->color_range, AVCOL_RANGE_MPEG);
}

INSTANTIATE_TEST_SUITE_P(BothCodecs, NvencEncoders, testing::Values("h264_nvenc", "hevc_nvenc"));

TEST(NvencOptions, AnEncoderWithoutAnOptionRefusesItWithItsLine) {
  // libx264 knows "preset" and "tune" as strings but has no "zerolatency".
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(codec, nullptr);
  CodecContextPtr context(avcodec_alloc_context3(codec));
  StderrCapture log;
  EXPECT_FALSE(set_nvenc_options(*context, "libx264"));
  EXPECT_EQ(log.text(), "[KMS] libx264 option zerolatency failed: Option not found (" +
                            std::to_string(AVERROR_OPTION_NOT_FOUND) + ")\n");
}

TEST(NvencRate, OnlyAPositiveBitRateAtTheSameFrameRateChangesInPlace) {
  struct Case {
    int current_fps, fps, kbps;
    bool allowed;
  };
  for (Case c : {Case{30, 30, 4000, true}, Case{30, 30, 1, true}, Case{30, 60, 4000, false},
                 Case{30, 29, 4000, false}, Case{30, 30, 0, false}, Case{30, 30, -5, false},
                 Case{60, 0, 4000, false}}) {
    EXPECT_EQ(nvenc_rate_change_allowed(c.current_fps, c.fps, c.kbps), c.allowed)
        << c.current_fps << " -> " << c.fps << " fps at " << c.kbps << " kbps";
  }
}

TEST(NvencRate, SetsTheThreeRateFieldsAndNothingElse) {
  const AVCodec* codec = avcodec_find_encoder_by_name("h264_nvenc");
  ASSERT_NE(codec, nullptr);
  CodecContextPtr context(avcodec_alloc_context3(codec));
  configure_nvenc_context(*context, NvencSettings{640, 480, 30, 2000, 30}, nullptr);
  struct Case {
    int kbps;
    int64_t bit_rate, max_rate;
    int buffer;
  };
  for (Case c : {Case{6000, 6'000'000, 15'000'000, 15'000'000},
                 Case{1, 1000, 2500, 2500},
                 // Beyond an int's reach the buffer saturates instead of wrapping.
                 Case{INT_MAX, int64_t{INT_MAX} * 1000, int64_t{INT_MAX} * 2500, INT_MAX}}) {
    set_nvenc_rate(*context, c.kbps);
    EXPECT_EQ(context->bit_rate, c.bit_rate) << c.kbps;
    EXPECT_EQ(context->rc_max_rate, c.max_rate) << c.kbps;
    EXPECT_EQ(context->rc_buffer_size, c.buffer) << c.kbps;
  }
  EXPECT_EQ(context->framerate.num, 30);
  EXPECT_EQ(context->gop_size, 30);
  EXPECT_EQ(context->width, 640);
}

TEST(NvencOpen, FailuresWithoutAGpuAreResultSixWithTheirLine) {
  av_log_set_level(AV_LOG_QUIET);
  {
    StderrCapture log;
    auto opened = open_nvenc_encoder("h266_nvenc", NvencSettings{64, 32, 30, 2000, 30}, nullptr);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), 6);
    EXPECT_EQ(log.text(), "[KMSNVENC] h266_nvenc encoder not available\n");
  }
  {
    // Without NVIDIA's libraries FFmpeg's encoder cannot open at all.
    StderrCapture log;
    auto opened = open_nvenc_encoder("hevc_nvenc", NvencSettings{64, 32, 30, 2000, 30}, nullptr);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), 6);
    EXPECT_TRUE(log.text().starts_with("[KMS] hevc_nvenc open failed: ")) << log.text();
  }
}

}  // namespace
}  // namespace corvane
