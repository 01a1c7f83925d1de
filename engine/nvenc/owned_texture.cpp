/*
 * Owns one GL texture used as a render target: create_owned_texture allocates width x height RGBA
 * storage with nearest filtering, draw composes a scan-out texture and the cursor into it through
 * compose_textures, and the destructor deletes it with the context made current.
 */
#include "engine/nvenc/owned_texture.hpp"

#include <string>
#include <utility>

#include "engine/engine_log.hpp"
#include "engine/vaapi_composition.hpp"

namespace corvane {

// Zeroing the source's handle leaves exactly one object that deletes the texture, since the
// destructor skips a zero handle.
OwnedTexture::OwnedTexture(OwnedTexture&& other) noexcept
    : gl_(other.gl_),
      texture_(std::exchange(other.texture_, 0)),
      width_(other.width_),
      height_(other.height_) {}

OwnedTexture::~OwnedTexture() {
  if (texture_ && gl_->make_current()) glDeleteTextures(1, &texture_);
}

bool OwnedTexture::draw(GLuint scanout, const CursorInfo& cursor) {
  return compose_textures(*gl_, scanout, texture_, width_, height_, cursor);
}

std::optional<OwnedTexture> create_owned_texture(GlState& gl, uint32_t width, uint32_t height) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  // Wrapped before any check, so on the error path the destructor deletes the generated texture
  // when the function returns.
  OwnedTexture owned(gl, texture, width, height);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8_OES, static_cast<GLsizei>(width),
               static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  GLenum error = glGetError();
  if (error == GL_NO_ERROR) return owned;
  engine_log(engine_normal, EngineTag::kms_nvenc,
             "owned RGBA texture failed: GL error " + std::to_string(error));
  return std::nullopt;
}

}  // namespace corvane
