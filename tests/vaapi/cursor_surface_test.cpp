// The VA side of the cursor overlay on the test VA driver and Mesa's
// software GL: which surface the conversion reads, and what a cursor that
// cannot be drawn does to the frame.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/hwcontext_drm.h>
#include <libavutil/hwcontext.h>
}

#include <vector>

#include "engine/software_gl.hpp"
#include "engine/vaapi/cursor_surface.hpp"
#include "loop/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "test_va_display.hpp"

namespace corvane::test {
namespace {

class CursorSurface : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_TEST_VA_LOG", (dir_ / "driver.log").c_str(), 1);
    display_.emplace(TEST_VA_DRIVER);
    ASSERT_TRUE(display_->ok());
    device_ = display_->ffmpeg_device();
    ASSERT_TRUE(device_);
    bgra_frames_.reset(av_hwframe_ctx_alloc(device_.get()));
    auto* frames = reinterpret_cast<AVHWFramesContext*>(bgra_frames_->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_BGRA;
    frames->width = 64;
    frames->height = 32;
    ASSERT_EQ(av_hwframe_ctx_init(bgra_frames_.get()), 0);
    ASSERT_EQ(av_hwframe_get_buffer(bgra_frames_.get(), mapped_.get(), 0), 0);
    gl_ = create_gl_state_on(software_device(), 2);
    ASSERT_TRUE(gl_);
    source_->data[0] = reinterpret_cast<uint8_t*>(&prime_);
  }

  std::expected<VASurfaceID, int> surface_for(const CursorInfo& cursor) {
    CursorSurfaceInputs inputs{display_->display(), bgra_frames_.get(), cursor_frame_.get(),
                               source_.get(), mapped_.get()};
    return cursor_surface(*gl_, inputs, cursor);
  }

  TempDir dir_;
  std::optional<TestVaDisplay> display_;
  BufferPtr device_;
  BufferPtr bgra_frames_;
  FramePtr mapped_{av_frame_alloc()};
  FramePtr source_{av_frame_alloc()};
  FramePtr cursor_frame_{av_frame_alloc()};
  AVDRMFrameDescriptor prime_{};
  std::unique_ptr<GlState> gl_;
  std::vector<uint32_t> pixels_ = std::vector<uint32_t>(1025 * 2, 0xff00ff00);
};

CursorInfo cursor(uint32_t width, uint32_t height, const uint32_t* pixels, uint32_t visible) {
  CursorInfo info{};
  info.width = width;
  info.height = height;
  info.pixels = pixels;
  info.visible = visible;
  return info;
}

TEST_F(CursorSurface, WithoutADrawableCursorTheMappedSurfaceGoesOnUntouched) {
  for (CursorInfo nothing : {cursor(0, 0, nullptr, 0), cursor(16, 16, pixels_.data(), 0),
                             cursor(16, 16, nullptr, 1), cursor(0, 16, pixels_.data(), 1)}) {
    auto input = surface_for(nothing);
    ASSERT_TRUE(input);
    EXPECT_EQ(*input, surface_of(*mapped_));
    EXPECT_EQ(cursor_frame_->buf[0], nullptr);  // no surface taken for GL
  }
}

TEST_F(CursorSurface, CursorsBeyond1024PixelsFailTheFrame) {
  for (CursorInfo oversized :
       {cursor(1025, 2, pixels_.data(), 1), cursor(2, 1025, pixels_.data(), 1)}) {
    auto input = surface_for(oversized);
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error(), AVERROR(EINVAL));
  }
}

// The test driver keeps surfaces in ordinary memory and refuses to export
// them: the composition fails with its line and only this frame is lost.
TEST_F(CursorSurface, ASurfaceThatCannotBeExportedFailsTheComposition) {
  StderrCapture log;
  auto input = surface_for(cursor(16, 16, pixels_.data(), 1));
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error(), -5);
  EXPECT_EQ(log.count("[KMSVAAPI] cursor EGL composition failed\n"), 1u) << log.text();
  EXPECT_NE(read_file(dir_ / "driver.log").find("export surface="), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
