// The GL half of the NVENC pipeline on Mesa's llvmpipe: the texture CUDA
// would read holds the scan-out, opaque and the right way up, with the
// cursor blended over it, and a new frame replaces the last one whole.
#include "engine/nvenc/owned_texture.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/software_gl.hpp"
#include "loop/stderr_capture.hpp"

namespace corvane {
namespace {

using test::read_texture;
using test::software_device;
using test::texture_from;

constexpr uint32_t width = 12;
constexpr uint32_t height = 7;

// Memory order R, G, B, A as GL reads RGBA bytes back.
constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

// Every pixel different, alpha bytes all over (an XR24 scan-out's are
// undefined).
std::vector<uint32_t> scanout_picture(uint32_t seed) {
  std::vector<uint32_t> picture(width * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      picture[y * width + x] = rgba(y * 30 + seed, x * 20, 100 + seed, x * 13);
    }
  }
  return picture;
}

class OwnedTextureOnLlvmpipe : public testing::Test {
 protected:
  void SetUp() override {
    gl_ = create_gl_state_on(software_device(), 3);
    ASSERT_NE(gl_, nullptr);
  }
  std::unique_ptr<GlState> gl_;
};

TEST_F(OwnedTextureOnLlvmpipe, HoldsTheScanoutAndTheCursorOfEachFrame) {
  auto owned = create_owned_texture(*gl_, width, height);
  ASSERT_TRUE(owned.has_value());

  auto first = scanout_picture(0);
  GLuint scanout = texture_from(&first, width, height);
  // A 2x2 opaque cursor (ARGB8888: blue 0x30, green 0x20, red 0x10) at 3,4.
  std::vector<uint32_t> image(4, 0xff102030u);
  CursorInfo cursor{};
  cursor.x = 3;
  cursor.y = 4;
  cursor.width = 2;
  cursor.height = 2;
  cursor.pixels = image.data();
  cursor.visible = 1;
  ASSERT_TRUE(owned->draw(scanout, cursor));
  auto drawn = read_texture(*gl_, owned->texture(), width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      bool under = x >= 3 && x < 5 && y >= 4 && y < 6;
      uint32_t wanted = under ? rgba(0x10, 0x20, 0x30, 255) : first[y * width + x] | 0xff000000u;
      EXPECT_EQ(drawn[y * width + x], wanted) << x << "," << y;
    }
  }

  // The next frame, without a cursor, leaves nothing of the last behind.
  auto second = scanout_picture(50);
  GLuint next = texture_from(&second, width, height);
  ASSERT_TRUE(owned->draw(next, CursorInfo{}));
  drawn = read_texture(*gl_, owned->texture(), width, height);
  for (uint32_t i = 0; i < drawn.size(); ++i) {
    EXPECT_EQ(drawn[i], second[i] | 0xff000000u) << "pixel " << i;
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  glDeleteTextures(1, &scanout);
  glDeleteTextures(1, &next);
}

TEST_F(OwnedTextureOnLlvmpipe, ATextureGlCannotMakeIsRefusedWithItsLine) {
  test::StderrCapture log;
  // Beyond any GL_MAX_TEXTURE_SIZE: GL_INVALID_VALUE.
  EXPECT_FALSE(create_owned_texture(*gl_, 1u << 20, 16).has_value());
  EXPECT_EQ(log.text(), "[KMSNVENC] owned RGBA texture failed: GL error " +
                            std::to_string(GL_INVALID_VALUE) + "\n");
}

}  // namespace
}  // namespace corvane
