/*
 * Colours each pixel with the scrolled desktop pattern, masked to 24-bit RGB, then blends the
 * cursor image over it inside the cursor square.
 */
#include "display/reference_picture.hpp"

#include "display/test_pattern.hpp"

namespace corvane::lab {

test::Picture reference_picture(int width, int height, uint32_t output_index,
                                std::optional<CursorSpot> cursor, uint32_t scroll) {
  const int size = static_cast<int>(cursor_size);
  return test::yuv_picture(width, height, [&](int x, int y) {
    uint32_t rgb = desktop_pixel(static_cast<uint32_t>(x) + scroll, static_cast<uint32_t>(y),
                                 output_index) & 0xffffff;
    if (!cursor) return rgb;
    int cx = x - cursor->x, cy = y - cursor->y;
    // A cursor at (100, 50) covers x 100 to 163 and y 50 to 113; every other pixel keeps the
    // desktop colour.
    if (cx < 0 || cy < 0 || cx >= size || cy >= size) return rgb;
    return test::blend_over(cursor_pixel(static_cast<uint32_t>(cx), static_cast<uint32_t>(cy)),
                            rgb);
  });
}

}  // namespace corvane::lab
