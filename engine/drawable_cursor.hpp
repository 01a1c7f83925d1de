#pragma once
// When a cursor the capture library reported gets drawn at all.
#include "engine/engine.h"

namespace corvane {

// Cursor images beyond this side length are not drawn.
inline constexpr uint32_t max_cursor_side = 1024;

// Shown, with an image to draw.
inline bool cursor_drawable(const CursorInfo& cursor) {
  return cursor.visible != 0 && cursor.pixels != nullptr && cursor.width != 0 &&
         cursor.height != 0;
}

inline bool cursor_oversized(const CursorInfo& cursor) {
  return cursor.width > max_cursor_side || cursor.height > max_cursor_side;
}

}  // namespace corvane
