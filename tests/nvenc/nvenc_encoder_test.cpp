// The NVENC encoder's settings against FFmpeg's real h264_nvenc and
// hevc_nvenc (present in Debian's FFmpeg, usable only with NVIDIA's
// libraries), the rate rule, and the refusals that need no GPU.
#include "engine/nvenc/nvenc_encoder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "loop/stderr_capture.hpp"

namespace corvane {
namespace {

using test::StderrCapture;

// The value an option holds, as a number: named constants ("p1", "ull",
// "vbr") are looked up in the option's own unit.
int64_t option_value(void* object, const char* name) {
  // A negative return from av_opt_get_int fails the check, names the option and leaves the value
  // at 0.
  int64_t value = 0;
  EXPECT_GE(av_opt_get_int(object, name, 0, &value), 0) << name;
  return value;
}

// When the option has a unit and its value names a constant there, the constant's default is the
// number. Otherwise the value text is parsed with std::stoll, which throws on anything
// non-numeric.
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
  // 1920x1080 at 60 fps, 8000 kbps and a key-frame interval of 120. The stderr capture starts only
  // afterwards, so just the option setting must stay silent.
  configure_nvenc_context(*context, NvencSettings{1920, 1080, 60, 8000, 120}, nullptr);
  StderrCapture log;
  ASSERT_TRUE(set_nvenc_options(*context, GetParam()));
  EXPECT_EQ(log.text(), "");

  // Every option in nvenc_options must read back as the number its value text stands for.
  for (const NvencOption& option : nvenc_options) {
    EXPECT_EQ(option_value(context->priv_data, option.name),
              expected_value(context->priv_data, option))
        << option.name << " " << option.value;
  }
  EXPECT_EQ(context->width, 1920);
  EXPECT_EQ(context->height, 1080);
  // Frames come in as CUDA frames whose software format is RGB0.
  EXPECT_EQ(context->pix_fmt, AV_PIX_FMT_CUDA);
  EXPECT_EQ(context->sw_pix_fmt, AV_PIX_FMT_RGB0);
  EXPECT_EQ(context->time_base.num, 1);
  // The time base is a microsecond, matching the pts_us values the encoder is given.
  EXPECT_EQ(context->time_base.den, 1000000);
  EXPECT_EQ(context->framerate.num, 60);
  EXPECT_EQ(context->framerate.den, 1);
  // 8000 kbps gives 8,000,000 bit/s. Max rate and buffer are 2.5 times that: 20,000,000.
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
  // The line names the encoder, the option that failed, FFmpeg's error text and its code.
  EXPECT_EQ(log.text(), "[KMS] libx264 option zerolatency failed: Option not found (" +
                            std::to_string(AVERROR_OPTION_NOT_FOUND) + ")\n");
}

// The rate may change in place only if the frame rate is unchanged and kbps is at least 1. So 30
// to 29 fps, 0 kbps, -5 kbps and 0 fps are all refused.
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
  // Max rate and buffer are 2.5 times the bit rate: 1 kbps gives 1000, 2500 and 2500. The closing
  // checks show that frame rate, key-frame interval and width stay as configured.
  for (Case c : {Case{6000, 6'000'000, 15'000'000, 15'000'000}, Case{1, 1000, 2500, 2500},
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
  // FFmpeg's own logging is silenced so that log holds only the encoder code's lines. Both
  // failures come back as result 6.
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

namespace corvane {
namespace {

// Frame submission and draining, on libx264 at zero latency: the same
// calls FFmpeg makes of every encoder, so one that runs here serves.
class EncodeFrame : public testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ASSERT_NE(codec, nullptr);
    encoder_.reset(avcodec_alloc_context3(codec));
    encoder_->width = 64;
    encoder_->height = 32;
    encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder_->time_base = AVRational{1, 1000000};
    // A 1000-frame interval and scenecut=0 keep x264 from starting a key frame on its own within
    // these few frames. Only the stream start and forced frames are key frames.
    encoder_->gop_size = 1000;
    encoder_->max_b_frames = 0;
    // zerolatency is what makes x264 hand back each frame's packet as soon as that frame is sent.
    av_opt_set(encoder_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(encoder_->priv_data, "x264-params", "scenecut=0", 0);
    ASSERT_EQ(avcodec_open2(encoder_.get(), codec, nullptr), 0);
  }
  // encoder_ frees itself through CodecContextPtr; the frame and packet are freed here.
  void TearDown() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }
  // A grey picture, the same every time.
  AVFrame& grey() {
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = 64;
    frame_->height = 32;
    // The frame comes back unreferenced after each encode, so grey() allocates fresh buffers every
    // time.
    EXPECT_EQ(av_frame_get_buffer(frame_, 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
      // In 4:2:0 the chroma planes have half the rows, so 32 becomes 16. Filling linesize times
      // rows also covers row padding.
      int rows = plane == 0 ? 32 : 16;
      std::fill_n(frame_->data[plane], frame_->linesize[plane] * rows, uint8_t{128});
    }
    return *frame_;
  }

  struct Delivered {
    int32_t size;
    int32_t keyframe;
    int64_t pts_us;
  };
  // user is the test's vector, and each packet's size, key-frame flag and time are appended to it.
  static void keep(const uint8_t*, int32_t size, int32_t keyframe, int64_t pts_us, void* user) {
    static_cast<std::vector<Delivered>*>(user)->push_back({size, keyframe, pts_us});
  }

  CodecContextPtr encoder_;
  AVFrame* frame_ = av_frame_alloc();
  AVPacket* packet_ = av_packet_alloc();
};

TEST_F(EncodeFrame, EachFramesPacketsCarryItsTimeAndARequestedKeyFrame) {
  struct Step {
    int64_t pts_us;
    bool force;
    int32_t keyframe;
  };
  // Frames are about 33.3 ms apart. The first is a key frame as the stream's start, the third
  // because it is forced, and the others are not.
  const Step steps[] = {{1000, false, 1}, {34333, false, 0}, {67666, true, 1}, {101000, false, 0}};
  for (const Step& step : steps) {
    std::vector<Delivered> delivered;
    EXPECT_EQ(
        encode_nvenc_frame(*encoder_, grey(), *packet_, step.pts_us, step.force, keep, &delivered),
        0);
    // At zero latency each frame yields exactly one packet.
    ASSERT_EQ(delivered.size(), 1u) << step.pts_us;
    EXPECT_GT(delivered[0].size, 0);
    EXPECT_EQ(delivered[0].keyframe, step.keyframe) << step.pts_us;
    EXPECT_EQ(delivered[0].pts_us, step.pts_us);
    // The frame goes back to the caller empty, ready for the next picture.
    EXPECT_EQ(frame_->buf[0], nullptr);
  }
}

TEST_F(EncodeFrame, ARefusedFrameIsMinusSevenWithItsLine) {
  // After a flush the encoder refuses further frames with end-of-file. encode_nvenc_frame reports
  // that as -7 and still leaves the frame unreferenced.
  ASSERT_EQ(avcodec_send_frame(encoder_.get(), nullptr), 0);  // flushed: takes no more
  std::vector<Delivered> delivered;
  StderrCapture log;
  EXPECT_EQ(encode_nvenc_frame(*encoder_, grey(), *packet_, 5, false, keep, &delivered), -7);
  EXPECT_EQ(log.text(),
            "[KMS] encoder submit failed: End of file (" + std::to_string(AVERROR_EOF) + ")\n");
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(frame_->buf[0], nullptr);
}

}  // namespace
}  // namespace corvane
