#include "engine/software/cursor_blend.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

// A cursor pixel over a background: out = colour + (1 - alpha) * background
// in RGB. The RGB -> YUV conversion is affine, so per component
// out = background - alpha * (background - offset) + linear(colour),
// where offset is 16 for Y and 128 for U and V.
struct Contribution {
  float alpha = 0;  // 0..1
  float y = 0;      // linear parts of the premultiplied colour
  float u = 0;
  float v = 0;
};

Contribution contribution_of(uint32_t pixel) {
  float r = static_cast<float>(pixel >> 16 & 0xff);
  float g = static_cast<float>(pixel >> 8 & 0xff);
  float b = static_cast<float>(pixel & 0xff);
  return Contribution{
      static_cast<float>(pixel >> 24) / 255.0f,
      (65.481f * r + 128.553f * g + 24.966f * b) / 255.0f,
      (-37.797f * r - 74.203f * g + 112.0f * b) / 255.0f,
      (112.0f * r - 93.786f * g - 18.214f * b) / 255.0f,
  };
}

uint8_t blended(uint8_t background, float offset, float alpha, float linear) {
  float value = background - alpha * (background - offset) + linear;
  return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

struct Rect {
  int64_t left, top, right, bottom;  // right and bottom exclusive
};

}  // namespace

void blend_cursor(const YuvPlanes& picture, const CursorImage& cursor) {
  Rect cursor_rect{cursor.x, cursor.y, int64_t{cursor.x} + cursor.width,
                   int64_t{cursor.y} + cursor.height};
  Rect clip{std::max<int64_t>(cursor_rect.left, 0), std::max<int64_t>(cursor_rect.top, 0),
            std::min<int64_t>(cursor_rect.right, picture.width),
            std::min<int64_t>(cursor_rect.bottom, picture.height)};
  if (clip.left >= clip.right || clip.top >= clip.bottom) return;

  auto contribution_at = [&](int64_t x, int64_t y) {
    if (x < clip.left || x >= clip.right || y < clip.top || y >= clip.bottom) {
      return Contribution{};
    }
    size_t index =
        static_cast<size_t>(y - cursor.y) * cursor.width + static_cast<size_t>(x - cursor.x);
    return contribution_of(cursor.pixels[index]);
  };

  for (int64_t y = clip.top; y < clip.bottom; ++y) {
    uint8_t* row = picture.y + y * picture.y_pitch;
    for (int64_t x = clip.left; x < clip.right; ++x) {
      Contribution c = contribution_at(x, y);
      row[x] = blended(row[x], 16.0f, c.alpha, c.y);
    }
  }

  // A chroma sample covers up to 2x2 picture pixels; it takes the mean of
  // their contributions, the pixels outside the cursor contributing none.
  for (int64_t cy = clip.top / 2; cy <= (clip.bottom - 1) / 2; ++cy) {
    for (int64_t cx = clip.left / 2; cx <= (clip.right - 1) / 2; ++cx) {
      Contribution sum;
      int covered = 0;
      for (int64_t y = cy * 2; y < std::min<int64_t>(cy * 2 + 2, picture.height); ++y) {
        for (int64_t x = cx * 2; x < std::min<int64_t>(cx * 2 + 2, picture.width); ++x) {
          Contribution c = contribution_at(x, y);
          sum.alpha += c.alpha;
          sum.u += c.u;
          sum.v += c.v;
          ++covered;
        }
      }
      float n = static_cast<float>(covered);
      uint8_t& u = picture.u[cy * picture.u_pitch + cx];
      uint8_t& v = picture.v[cy * picture.v_pitch + cx];
      u = blended(u, 128.0f, sum.alpha / n, sum.u / n);
      v = blended(v, 128.0f, sum.alpha / n, sum.v / n);
    }
  }
}

}  // namespace corvane
