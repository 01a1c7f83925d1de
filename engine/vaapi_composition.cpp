/*
 * Decides whether a frame needs the cursor drawn and, when it does, draws the scan-out and then
 * the cursor into a target texture through the GL state's framebuffer object. compose_cursor makes
 * the context current and imports both DMA-BUF pictures before handing their textures to
 * compose_textures, which attaches the target, draws, waits, and detaches it again. Any failing
 * step ends in the same logged -5.
 */
#include "engine/vaapi_composition.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

#include "engine/drawable_cursor.hpp"
#include "engine/engine_log.hpp"
#include "engine/gl_drawing.hpp"
#include "engine/imported_texture.hpp"

namespace corvane {

std::expected<CursorOverlay, int> cursor_overlay(const CursorInfo& cursor) {
  // Drawability is tested first, so a cursor that is not drawable gives none even when it is also
  // oversized.
  if (!cursor_drawable(cursor)) return CursorOverlay::none;
  if (cursor_oversized(cursor)) return std::unexpected(AVERROR(EINVAL));
  return CursorOverlay::compose;
}

bool compose_textures(GlState& gl, GLuint scanout, GLuint target, uint32_t width, uint32_t height,
                      const CursorInfo& cursor) {
  glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffer());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (complete) {
    draw_scanout(gl, scanout, width, height);
    draw_cursor(gl, width, height, cursor);
    glFinish();
  }
  // Detached whether or not drawing happened, so the framebuffer is never left holding the target.
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  // Drawing errors show only here, so a complete attachment alone does not mean success.
  return glGetError() == GL_NO_ERROR && complete;
}

int compose_cursor(GlState& gl, const ImportDescriptor& scanout, const ImportDescriptor& target,
                   uint32_t width, uint32_t height, const CursorInfo& cursor) {
  auto composed = [&] {
    if (!gl.make_current()) return false;
    auto source = import_texture(gl, scanout);
    if (!source) return false;
    auto destination = import_texture(gl, target);
    if (!destination) return false;
    return compose_textures(gl, source->texture(), destination->texture(), width, height, cursor);
  };
  if (composed()) return 0;
  engine_log(engine_normal, EngineTag::kms_vaapi, "cursor EGL composition failed");
  return -5;
}

}  // namespace corvane
