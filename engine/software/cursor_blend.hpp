#pragma once
// Draws the cursor into a converted YUV 4:2:0 picture (BT.601, limited
// range), over the cursor's own rectangle clipped to the picture: the same
// result as blending the premultiplied ARGB over the RGB scan-out before
// the conversion, without touching any other pixel.
#include <cstdint>

#include "engine/software/cursor_image.hpp"

namespace corvane {

struct YuvPlanes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int y_pitch;
  int u_pitch;
  int v_pitch;
  int width;
  int height;
};

void blend_cursor(const YuvPlanes& picture, const CursorImage& cursor);

}  // namespace corvane
