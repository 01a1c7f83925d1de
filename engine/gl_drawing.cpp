/*
 * Draws into whatever framebuffer is bound, using GlState's single shader program. The scan-out
 * texture goes down as an opaque full-target quad, then the cursor as a blended quad placed in
 * normalized device coordinates. Both quads come from client-side vertex arrays. The program's
 * cursor uniform selects how the fragment shader reads the texture. The cursor texture is uploaded
 * again only when GlState's upload cache reports a different size or different bytes.
 */
#include "engine/gl_drawing.hpp"

#include <array>

#include "engine/drawable_cursor.hpp"

namespace corvane {
namespace {

// A triangle strip of {x, y, u, v} corners.
using Quad = std::array<GLfloat, 16>;

void draw_quad(const Quad& quad) {
  constexpr GLsizei stride = 4 * sizeof(GLfloat);
  // With no array buffer bound, the attribute pointers below are read as client memory addresses;
  // with a buffer bound they would be taken as offsets into it.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  // Attributes 0 and 1 are the position and uv locations bound in build_program. Each corner is 16
  // bytes, and uv starts two floats in.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, quad.data());
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, quad.data() + 2);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void upload_cursor(GlState& gl, const CursorInfo& cursor) {
  // The upload needs the cursor texture already bound on unit 0, which draw_cursor does before
  // calling this.
  if (gl.cursor_upload().holds(cursor.width, cursor.height, cursor.pixels)) return;
  // Nearest filtering and edge clamping keep the cursor's pixels unblurred and stop the edges from
  // sampling the opposite side.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(cursor.width),
               static_cast<GLsizei>(cursor.height), 0, GL_RGBA, GL_UNSIGNED_BYTE, cursor.pixels);
  gl.cursor_upload().store(cursor.width, cursor.height, cursor.pixels);
}

}  // namespace

void draw_scanout(GlState& gl, GLuint texture, uint32_t width, uint32_t height) {
  // Texture row 0 goes to framebuffer row 0: the picture keeps its
  // orientation in the target.
  static constexpr Quad full_screen = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};
  glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
  glDisable(GL_BLEND);
  glUseProgram(gl.program());
  // Zero selects the shader path that forces alpha to 1.
  glUniform1i(gl.cursor_flag(), 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  draw_quad(full_screen);
}

void draw_cursor(GlState& gl, uint32_t width, uint32_t height, const CursorInfo& cursor) {
  // Without an image there is nothing to upload or draw.
  if (!cursor_drawable(cursor)) return;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, gl.cursor_texture());
  upload_cursor(gl, cursor);
  glUseProgram(gl.program());
  glUniform1i(gl.cursor_flag(), 1);
  glEnable(GL_BLEND);
  // The source factor is GL_ONE because the cursor image is premultiplied; its colour is already
  // scaled by its alpha.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  // Maps a pixel position to the -1..1 range. For example, x 960 on width 1920 gives 0.0. A cursor
  // at x 1900 and 64 wide on a 1920-wide target gives x1 ≈ 1.046, and the part past 1 is clipped.
  auto ndc = [](double at, uint32_t extent) {
    return static_cast<GLfloat>(2.0 * at / extent - 1.0);
  };
  GLfloat x0 = ndc(cursor.x, width);
  GLfloat x1 = ndc(static_cast<double>(cursor.x) + cursor.width, width);
  GLfloat y0 = ndc(cursor.y, height);
  GLfloat y1 = ndc(static_cast<double>(cursor.y) + cursor.height, height);
  draw_quad({x0, y0, 0, 0, x1, y0, 1, 0, x0, y1, 0, 1, x1, y1, 1, 1});
  // Switches blending off again so later GL work on this context does not start blended.
  glDisable(GL_BLEND);
}

}  // namespace corvane
