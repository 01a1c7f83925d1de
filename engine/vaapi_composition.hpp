#pragma once
// The GL half of the VA-API pipeline's cursor overlay: the scan-out and
// the cursor drawn into a BGRA VA surface that the video-processing step
// then converts. Taking that surface from its pool, syncing it and
// exporting it belong to the VA side.
#include <expected>

#include "engine/engine.h"
#include "engine/gl_state.hpp"
#include "engine/import_descriptor.hpp"

namespace corvane {

enum class CursorOverlay {
  none,     // nothing to draw: the mapped surface goes on untouched, no GL work
  compose,  // draw it
};

// What a cursor asks of the frame: none, compose, or AVERROR(EINVAL) for
// an image wider or taller than 1024 pixels.
std::expected<CursorOverlay, int> cursor_overlay(const CursorInfo& cursor);

// Draws the scan-out texture over the width x height target texture and
// the cursor over it, through the framebuffer object. False when the target
// is not a complete colour attachment or GL reports an error.
bool compose_textures(GlState& gl, GLuint scanout, GLuint target, uint32_t width, uint32_t height,
                      const CursorInfo& cursor);

// The same for DMA-BUF pictures: makes the context current, imports both,
// composes. 0, or -5 after logging under KMSVAAPI "cursor EGL composition
// failed".
int compose_cursor(GlState& gl, const ImportDescriptor& scanout, const ImportDescriptor& target,
                   uint32_t width, uint32_t height, const CursorInfo& cursor);

}  // namespace corvane
