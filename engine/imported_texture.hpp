#pragma once
// A DMA-BUF picture seen by GL: an EGL image over the buffer and a texture
// bound to it. Short-lived: one per import, dropped once drawn.
#include <optional>
#include <utility>

#include "engine/gl_state.hpp"
#include "engine/import_descriptor.hpp"

namespace corvane {

class ImportedTexture {
 public:
  ImportedTexture(ImportedTexture&& other) noexcept
      : gl_(other.gl_),
        texture_(std::exchange(other.texture_, 0)),
        image_(std::exchange(other.image_, EGL_NO_IMAGE_KHR)) {}
  ImportedTexture& operator=(ImportedTexture&&) = delete;
  ImportedTexture(const ImportedTexture&) = delete;
  ImportedTexture& operator=(const ImportedTexture&) = delete;
  // Deletes the texture, then destroys the image; the GL context must be
  // current.
  ~ImportedTexture();

  GLuint texture() const { return texture_; }

 private:
  friend std::optional<ImportedTexture> import_texture(const GlState&, const ImportDescriptor&);
  ImportedTexture(const GlState& gl, GLuint texture, EGLImageKHR image)
      : gl_(&gl), texture_(texture), image_(image) {}

  const GlState* gl_;
  GLuint texture_;
  EGLImageKHR image_;
};

// Imports the picture described by a descriptor with one layer of at most
// four planes; nothing when the layout is not that or EGL or GL refuse it.
// The GL context must be current.
std::optional<ImportedTexture> import_texture(const GlState& gl,
                                              const ImportDescriptor& descriptor);

}  // namespace corvane
