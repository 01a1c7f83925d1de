#pragma once
// GL state on Mesa's software device (llvmpipe), which has no render node:
// the tests pick it by its extension instead of by device number.
#include <cstring>
#include <vector>

#include "engine/gl_state.hpp"

namespace corvane::test {

inline EglDeviceChoice software_device() {
  return [](std::span<const EGLDeviceEXT> devices,
            const EglEntryPoints& egl) -> std::expected<EGLDeviceEXT, const char*> {
    for (EGLDeviceEXT device : devices) {
      const char* extensions = egl.query_device_string(device, EGL_EXTENSIONS);
      if (extensions && std::strstr(extensions, "EGL_MESA_device_software")) return device;
    }
    return std::unexpected("EGL device for the render node");
  };
}

// An RGBA texture of width x height filled from memory (rows of RGBA
// bytes, first row first); nearest sampling, so it is complete without
// mipmaps.
inline GLuint texture_from(const std::vector<uint32_t>* pixels, uint32_t width, uint32_t height) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width),
               static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
               pixels ? pixels->data() : nullptr);
  return texture;
}

// The texture's pixels as RGBA bytes, first row first, read through the
// framebuffer object.
inline std::vector<uint32_t> read_texture(GlState& gl, GLuint texture, uint32_t width,
                                          uint32_t height) {
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffer());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
               GL_UNSIGNED_BYTE, pixels.data());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  return pixels;
}

}  // namespace corvane::test
