/*
 * Exercises the GL cursor compositor on a software GL device, along with the plain helpers around
 * it. The GlComposition fixture builds a GL state, a scan-out texture filled with one desktop
 * colour and an empty target texture. compose() draws the scan-out into the target, blends the
 * cursor on top and reads the target back as one 32-bit word per pixel, row by row. Expected
 * pixels are built with rgba() for what GL reads back and with argb() for what the cursor
 * supplies, and are compared with near() wherever blending can round. The set-up, cursor_overlay
 * and import_descriptor_from_frame tests use no fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "engine/drawable_cursor.hpp"
#include "engine/gl_drawing.hpp"
#include "engine/import_descriptor.hpp"
#include "engine/software_gl.hpp"
#include "loop/stderr_capture.hpp"
#include "engine/vaapi_composition.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace corvane {
namespace {

using test::read_texture;
using test::software_device;
using test::StderrCapture;
using test::texture_from;

// Memory order R, G, B, A as GL reads RGBA bytes back.
constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  // Red goes in the lowest byte, so on a little-endian host the word's bytes in memory are R, G,
  // B, A; for example rgba(1, 2, 3, 4) is 0x04030201.
  return r | (g << 8) | (b << 16) | (a << 24);
}
// The library's cursor format: ARGB8888 in a 32-bit word (B, G, R, A in memory).
constexpr uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
  // For example argb(0xff, 1, 2, 3) is 0xff010203, with alpha in the highest byte.
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Index 0 is the lowest byte, so for rgba() words index 0 is red and index 3 is alpha.
uint32_t channel(uint32_t pixel, int index) { return (pixel >> (8 * index)) & 0xff; }

// Equal channel by channel within GL's rounding of the blend.
::testing::AssertionResult near(uint32_t actual, uint32_t expected) {
  // All four channels are checked, alpha included; a difference above 2 in any one of them fails
  // and prints both words in hex.
  for (int index = 0; index < 4; ++index) {
    int difference = static_cast<int>(channel(actual, index)) - static_cast<int>(channel(expected, index));
    if (std::abs(difference) > 2) {
      return ::testing::AssertionFailure() << std::hex << "0x" << actual << " is not 0x" << expected;
    }
  }
  return ::testing::AssertionSuccess();
}

// The returned cursor points into the caller's vector, so that vector must outlive every use of
// the CursorInfo; fields not set here stay zero.
CursorInfo cursor_at(int32_t x, int32_t y, uint32_t width, uint32_t height,
                     const std::vector<uint32_t>& pixels) {
  CursorInfo cursor{};
  cursor.x = x;
  cursor.y = y;
  cursor.width = width;
  cursor.height = height;
  cursor.pixels = pixels.data();
  cursor.visible = 1;
  return cursor;
}

class GlComposition : public ::testing::Test {
 protected:
  // The screen is 8 by 6 pixels, so a picture holds 48 words indexed y * 8 + x.
  static constexpr uint32_t width = 8;
  static constexpr uint32_t height = 6;
  // Opaque colour beneath the cursor; its alpha byte is 0, as an XR24
  // scan-out's may be.
  static constexpr uint32_t desktop = rgba(200, 100, 50, 0);

  void SetUp() override {
    // Asks for version 2; the ASSERT stops the test before any texture is made if no GL state
    // comes back.
    gl_ = create_gl_state_on(software_device(), 2);
    ASSERT_NE(gl_, nullptr);
    std::vector<uint32_t> plain(width * height, desktop);
    scanout_ = texture_from(&plain, width, height);
    // The target starts with no contents; only what compose draws into it is read back.
    target_ = texture_from(nullptr, width, height);
  }
  void TearDown() override {
    // When SetUp's ASSERT failed there is no GL state and both names are still 0, so nothing is
    // deleted.
    if (!gl_) return;
    glDeleteTextures(1, &scanout_);
    glDeleteTextures(1, &target_);
  }

  std::vector<uint32_t> compose(const CursorInfo& cursor) {
    // EXPECT rather than ASSERT: a failed composition is recorded, but the picture is still read
    // so the later checks also report.
    EXPECT_TRUE(compose_textures(*gl_, scanout_, target_, width, height, cursor));
    return read_texture(*gl_, target_, width, height);
  }
  // x is the column and y the row, matching the row-major order of read_texture's result.
  uint32_t at(const std::vector<uint32_t>& picture, uint32_t x, uint32_t y) {
    return picture[y * width + x];
  }

  std::unique_ptr<GlState> gl_;
  GLuint scanout_ = 0;
  GLuint target_ = 0;
};

TEST_F(GlComposition, ScanoutKeepsItsRowOrderAndBecomesOpaque) {
  // Every pixel distinct: row in red, column in green, alpha bytes all over.
  std::vector<uint32_t> picture(width * height);
  for (uint32_t y = 0; y < height; ++y) {
    // For pixel (3, 2) this gives rgba(80, 90, 7, 48), that is 0x30075a50.
    for (uint32_t x = 0; x < width; ++x) picture[y * width + x] = rgba(y * 40, x * 30, 7, x * 16);
  }
  GLuint source = texture_from(&picture, width, height);
  GLuint target = texture_from(nullptr, width, height);
  // Attaches the local target to the state's framebuffer by hand, so draw_scanout renders into it
  // without compose_textures' cursor step.
  glBindFramebuffer(GL_FRAMEBUFFER, gl_->framebuffer());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  draw_scanout(*gl_, source, width, height);
  auto drawn = read_texture(*gl_, target, width, height);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  // Comparing index by index proves no row was flipped, and OR-ing 0xff000000 expects alpha forced
  // to 255 whatever the source alpha was, with the colour bytes exact.
  for (uint32_t i = 0; i < picture.size(); ++i) {
    EXPECT_EQ(drawn[i], picture[i] | 0xff000000u) << "pixel " << i;
  }
  // These textures belong to this test only, so they are deleted here rather than in TearDown.
  glDeleteTextures(1, &source);
  glDeleteTextures(1, &target);
}

TEST_F(GlComposition, CursorIsBlendedPremultipliedAtItsPosition) {
  // Columns: opaque red-ish, half-covering grey, fully transparent.
  std::vector<uint32_t> image(3 * 2);
  // The cursor is 3 columns by 2 rows placed at (2, 1), so it covers screen columns 2 to 4 of rows
  // 1 and 2.
  for (uint32_t y = 0; y < 2; ++y) {
    image[y * 3 + 0] = argb(0xff, 0x10, 0x20, 0x30);
    image[y * 3 + 1] = argb(0x80, 0x40, 0x40, 0x40);
    // A zero word is fully transparent and must leave the desktop as it was.
    image[y * 3 + 2] = 0;
  }
  auto picture = compose(cursor_at(2, 1, 3, 2, image));
  // A GL error would make every pixel check below meaningless, so it stops the test.
  ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  // src + dst * (1 - src alpha) per channel; the alpha comes out 1.
  uint32_t half = rgba(0x40 + 200 * 127 / 255, 0x40 + 100 * 127 / 255, 0x40 + 50 * 127 / 255, 255);
  // Worked number for half: alpha 0x80 = 128 leaves the desktop 127/255 of each channel, so red is
  // 64 + 200 * 127 / 255 = 64 + 99 = 163, green 64 + 49 = 113 and blue 64 + 24 = 88, each within
  // near's 2 of GL's rounding.
  for (uint32_t y = 1; y <= 2; ++y) {
    // Column 2 is opaque, so the desktop drops out and the cursor's colour appears as it is.
    EXPECT_TRUE(near(at(picture, 2, y), rgba(0x10, 0x20, 0x30, 255)));
    // The grey's 0x40 is added unscaled rather than halved first, which is what shows the cursor
    // colour is treated as premultiplied.
    EXPECT_TRUE(near(at(picture, 3, y), half));
    // Column 4 is transparent, so it equals the desktop made opaque.
    EXPECT_TRUE(near(at(picture, 4, y), desktop | 0xff000000u));
  }
  // Outside the cursor: the desktop, opaque.
  EXPECT_EQ(at(picture, 2, 0), desktop | 0xff000000u);
  // Together with the check above, these probe one pixel past each edge: above (row 0), below (row
  // 3), left (column 1) and right (column 5); they are exact because no blending touches them.
  EXPECT_EQ(at(picture, 2, 3), desktop | 0xff000000u);
  EXPECT_EQ(at(picture, 1, 1), desktop | 0xff000000u);
  EXPECT_EQ(at(picture, 5, 1), desktop | 0xff000000u);
}

TEST_F(GlComposition, CursorPartlyLeftOfTheScreenIsClipped) {
  // 12 columns at x = -10: only its columns 10 and 11 land, on 0 and 1.
  std::vector<uint32_t> image(12 * 2);
  // Column x of the cursor has red x * 20, so column 10 is 200 and column 11 is 220, the same in
  // both rows.
  for (uint32_t x = 0; x < 12; ++x) image[x] = image[12 + x] = argb(0xff, x * 20, 0, 0);
  auto picture = compose(cursor_at(-10, 0, 12, 2, image));
  EXPECT_TRUE(near(at(picture, 0, 0), rgba(200, 0, 0, 255)));
  EXPECT_TRUE(near(at(picture, 1, 1), rgba(220, 0, 0, 255)));
  // The cursor ends at -10 + 12 = 2, so column 2 already shows the desktop.
  EXPECT_EQ(at(picture, 2, 0), desktop | 0xff000000u);
}

TEST_F(GlComposition, UnchangedCursorIsNotUploadedAgain) {
  std::vector<uint32_t> image(2 * 2, argb(0xff, 0, 0, 0xff));
  // The first compose uploads the opaque blue image into the state's cursor texture.
  compose(cursor_at(0, 0, 2, 2, image));

  // Paint the cursor texture behind the cache's back: as long as nothing is
  // uploaded, the paint is what gets drawn.
  std::vector<uint32_t> marker(2 * 2, rgba(0, 0xff, 0, 0xff));
  // Overwrites the cursor texture with opaque green directly through GL, bypassing compose.
  glBindTexture(GL_TEXTURE_2D, gl_->cursor_texture());
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, marker.data());

  // A copy has the same bytes at another address, so a match here means the cache compares
  // contents, not the pixels pointer.
  std::vector<uint32_t> same_bytes_elsewhere = image;
  auto moved = compose(cursor_at(3, 3, 2, 2, same_bytes_elsewhere));
  // Green rather than blue at the new position shows the texture was not uploaded again, although
  // the position changed.
  EXPECT_TRUE(near(at(moved, 3, 3), rgba(0, 0xff, 0, 255)));

  // Word 3 is the cursor's pixel (1, 1); changing it to red must trigger an upload.
  same_bytes_elsewhere[3] = argb(0xff, 0xff, 0, 0);
  auto changed = compose(cursor_at(3, 3, 2, 2, same_bytes_elsewhere));
  // After the upload, (3, 3) shows the image's blue again and (4, 4), the cursor's pixel (1, 1),
  // shows the new red.
  EXPECT_TRUE(near(at(changed, 3, 3), rgba(0, 0, 0xff, 255)));
  EXPECT_TRUE(near(at(changed, 4, 4), rgba(0xff, 0, 0, 255)));

  // Same leading bytes, another size: uploaded too.
  glBindTexture(GL_TEXTURE_2D, gl_->cursor_texture());
  // Green paint again; the next cursor is 1 by 2, and its two words equal the first two cached
  // words, so only the size tells them apart.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, marker.data());
  auto resized = compose(cursor_at(3, 3, 1, 2, image));
  // Blue rather than green proves that a change of size alone forces an upload.
  EXPECT_TRUE(near(at(resized, 3, 3), rgba(0, 0, 0xff, 255)));
}

TEST_F(GlComposition, CursorWithoutAnImageDrawsNothing) {
  std::vector<uint32_t> image(4, argb(0xff, 0xff, 0, 0));
  // no_image is visible with a null pixels pointer, while hidden has pixels but visible 0; both
  // must leave the target equal to the desktop made opaque.
  CursorInfo no_image = cursor_at(0, 0, 2, 2, image);
  no_image.pixels = nullptr;
  CursorInfo hidden = cursor_at(0, 0, 2, 2, image);
  hidden.visible = 0;
  for (const CursorInfo& cursor : {no_image, hidden}) {
    auto picture = compose(cursor);
    EXPECT_EQ(at(picture, 0, 0), desktop | 0xff000000u);
    EXPECT_EQ(at(picture, 1, 1), desktop | 0xff000000u);
  }
}

TEST_F(GlComposition, UnimportableBuffersFailTheFrameWithALine) {
  // A descriptor that cannot be imported: its single object has file descriptor -1 and the invalid
  // modifier, and the pitch is one full row of 4-byte pixels.
  ImportDescriptor nothing{};
  nothing.fourcc = nothing.layers[0].drm_format = 0x34325258;
  nothing.width = width;
  nothing.height = height;
  nothing.num_objects = 1;
  nothing.objects[0].fd = -1;
  nothing.objects[0].drm_format_modifier = drm_format_mod_invalid;
  nothing.num_layers = 1;
  nothing.layers[0].num_planes = 1;
  nothing.layers[0].pitch[0] = width * 4;
  std::vector<uint32_t> image(4, argb(0xff, 1, 2, 3));
  // StderrCapture collects standard error while log lives, so the check below sees everything
  // compose_cursor wrote.
  StderrCapture log;
  // The same descriptor goes in as both buffers; the call must return -5 and write exactly that
  // one line.
  EXPECT_EQ(compose_cursor(*gl_, nothing, nothing, width, height, cursor_at(0, 0, 2, 2, image)),
            -5);
  EXPECT_EQ(log.text(), "[KMSVAAPI] cursor EGL composition failed\n");
}

TEST(GlSetUp, BuildsBothVersionsOnTheSoftwareDevice) {
  // Both versions must yield a program, a framebuffer and a cursor texture, each a nonzero GL
  // name.
  for (int version : {2, 3}) {
    auto gl = create_gl_state_on(software_device(), version);
    ASSERT_NE(gl, nullptr) << version;
    EXPECT_NE(gl->program(), 0u);
    EXPECT_NE(gl->framebuffer(), 0u);
    EXPECT_NE(gl->cursor_texture(), 0u);
  }
}

TEST(GlSetUp, RenderNodeFailuresNameTheirStep) {
  struct Case {
    const char* render_node;
    const char* line;
  };
  // /dev/null is a character device no EGL device reports.
  for (const Case& c : {
           // A missing path and a null path both fail at the render-node step, while /dev/null
           // fails at the EGL-device step.
           Case{"/dev/null", "[KMSVAAPI] cursor EGL EGL device for the render node failed: EGL error "},
           Case{"/nonexistent/renderD128", "[KMSVAAPI] cursor EGL render node failed: EGL error "},
           Case{nullptr, "[KMSVAAPI] cursor EGL render node failed: EGL error "},
       }) {
    StderrCapture log;
    // Each failure returns nullptr, and its line ends with the decimal value of EGL_SUCCESS
    // followed by a newline.
    EXPECT_EQ(create_gl_state(c.render_node, 2), nullptr);
    EXPECT_EQ(log.text(), std::string(c.line) + std::to_string(EGL_SUCCESS) + "\n");
  }
}

TEST(CursorOverlay, OnlyADrawableCursorOfAtMost1024IsComposed) {
  static const uint32_t pixel = 0;
  struct Case {
    uint32_t visible, width, height;
    const uint32_t* pixels;
    std::expected<CursorOverlay, int> wanted;
  };
  // Invisible, null pixels, zero width or zero height each give none, even an invisible 2000x2000
  // cursor, so visibility is judged before the size limit; 1024 in both sizes is still composed,
  // and 1025 in either gives AVERROR(EINVAL).
  for (const Case& c : {
           Case{0, 16, 16, &pixel, CursorOverlay::none},
           Case{1, 16, 16, nullptr, CursorOverlay::none},
           Case{1, 0, 16, &pixel, CursorOverlay::none},
           Case{1, 16, 0, &pixel, CursorOverlay::none},
           Case{0, 2000, 2000, &pixel, CursorOverlay::none},
           Case{1, 1024, 1024, &pixel, CursorOverlay::compose},
           Case{1, 1025, 1, &pixel, std::unexpected(AVERROR(EINVAL))},
           Case{1, 1, 1025, &pixel, std::unexpected(AVERROR(EINVAL))},
       }) {
    // The position stays zero; the cases vary only visibility, size and pixels.
    CursorInfo cursor{};
    cursor.visible = c.visible;
    cursor.width = c.width;
    cursor.height = c.height;
    cursor.pixels = c.pixels;
    EXPECT_EQ(cursor_overlay(cursor), c.wanted) << c.width << "x" << c.height;
  }
}

TEST(ImportDescriptorFromFrame, OneObjectOneLayerWithTheFramesPlanes) {
  FrameDesc frame{};
  frame.fd = 42;
  frame.width = 1920;
  frame.height = 1080;
  frame.fourcc = 0x34325258;
  frame.modifier = 0x0100000000000002ull;
  // Offsets 0, 1000, 2000 and 3000 and pitches 7680 to 7683 make each plane's values distinct, so
  // a swapped or shifted plane shows up.
  for (uint32_t i = 0; i < 4; ++i) {
    frame.offsets[i] = 1000 * i;
    frame.pitches[i] = 7680 + i;
  }
  struct Case {
    uint32_t plane_count, planes;
  };
  // A plane count of 0 still yields one plane, counts of 1, 3 and 4 are kept as given, and 9 is
  // capped at 4.
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{4, 4}, Case{9, 4}}) {
    frame.plane_count = c.plane_count;
    ImportDescriptor descriptor = import_descriptor_from_frame(frame);
    EXPECT_EQ(descriptor.fourcc, frame.fourcc);
    EXPECT_EQ(descriptor.width, 1920u);
    EXPECT_EQ(descriptor.height, 1080u);
    // Everything lives in one object of size 0 carrying the frame's descriptor and modifier, and
    // in one layer whose format is the frame's fourcc.
    ASSERT_EQ(descriptor.num_objects, 1u);
    EXPECT_EQ(descriptor.objects[0].fd, 42);
    EXPECT_EQ(descriptor.objects[0].size, 0u);
    EXPECT_EQ(descriptor.objects[0].drm_format_modifier, frame.modifier);
    ASSERT_EQ(descriptor.num_layers, 1u);
    EXPECT_EQ(descriptor.layers[0].drm_format, frame.fourcc);
    ASSERT_EQ(descriptor.layers[0].num_planes, c.planes) << c.plane_count;
    // Every plane refers to object 0, with the frame's offset and pitch at the same index.
    for (uint32_t i = 0; i < c.planes; ++i) {
      EXPECT_EQ(descriptor.layers[0].object_index[i], 0u);
      EXPECT_EQ(descriptor.layers[0].offset[i], 1000 * i);
      EXPECT_EQ(descriptor.layers[0].pitch[i], 7680 + i);
    }
  }
}

}  // namespace
}  // namespace corvane
