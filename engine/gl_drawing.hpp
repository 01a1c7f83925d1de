#pragma once
// The two drawing steps into whatever the framebuffer object holds: the
// scan-out over the whole target, then the cursor over it. The GL context
// must be current.
#include "engine/engine.h"
#include "engine/gl_state.hpp"

namespace corvane {

// The texture over the full width x height target, opaque, first row
// first.
void draw_scanout(GlState& gl, GLuint texture, uint32_t width, uint32_t height);

// The cursor's premultiplied image blended over a width x height target at
// the cursor's position; GL clips what lies outside. The image is uploaded
// only when its size or bytes changed since the last upload. A cursor that
// is not drawable (hidden, or no image) draws nothing.
void draw_cursor(GlState& gl, uint32_t width, uint32_t height, const CursorInfo& cursor);

}  // namespace corvane
