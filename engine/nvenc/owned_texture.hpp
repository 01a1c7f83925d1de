#pragma once
// The RGBA texture the NVENC pipeline draws every frame into and CUDA
// reads from: the scan-out and the cursor composed at the scan-out's size.
#include <cstdint>
#include <optional>

#include "engine/engine.h"
#include "engine/gl_state.hpp"

namespace corvane {

class OwnedTexture {
 public:
  OwnedTexture(OwnedTexture&& other) noexcept;
  OwnedTexture& operator=(OwnedTexture&&) = delete;
  OwnedTexture(const OwnedTexture&) = delete;
  OwnedTexture& operator=(const OwnedTexture&) = delete;
  // Deletes the texture with the GL context made current.
  ~OwnedTexture();

  GLuint texture() const { return texture_; }

  // The scan-out texture over the whole texture, the cursor blended over
  // it, finished. False when the texture is no complete colour attachment
  // or GL reports an error. The GL context must be current.
  bool draw(GLuint scanout, const CursorInfo& cursor);

 private:
  friend std::optional<OwnedTexture> create_owned_texture(GlState&, uint32_t, uint32_t);
  OwnedTexture(GlState& gl, GLuint texture, uint32_t width, uint32_t height)
      : gl_(&gl), texture_(texture), width_(width), height_(height) {}

  GlState* gl_;
  GLuint texture_;
  uint32_t width_;
  uint32_t height_;
};

// A GL_RGBA8 texture of width x height with nearest filtering. Nothing on
// a GL error, after the line "owned RGBA texture failed: GL error " + the
// number under KMSNVENC. The GL context must be current.
std::optional<OwnedTexture> create_owned_texture(GlState& gl, uint32_t width, uint32_t height);

}  // namespace corvane
