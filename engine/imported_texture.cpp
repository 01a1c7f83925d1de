/*
 * Imports a DMA-BUF described by an ImportDescriptor into GL. The descriptor's one layer becomes
 * an EGL_LINUX_DMA_BUF_EXT attribute list, and eglCreateImageKHR makes an image from it. A fresh
 * texture is then tied to that image through glEGLImageTargetTexture2DOES. ImportedTexture owns
 * both handles and frees them through the GlState's entry points. The GlState must therefore
 * outlive it, and its context must be current when it is destroyed. A moved-from ImportedTexture
 * holds texture 0 and no image, so it frees nothing.
 */
#include "engine/imported_texture.hpp"

#include <array>
#include <vector>

namespace corvane {
namespace {

struct PlaneAttributes {
  EGLint fd, offset, pitch, modifier_lo, modifier_hi;
};

// Indexed by plane number, so plane i is described with the PLANEi attribute names.
constexpr std::array<PlaneAttributes, 4> plane_attributes = {{
    {EGL_DMA_BUF_PLANE0_FD_EXT, EGL_DMA_BUF_PLANE0_OFFSET_EXT, EGL_DMA_BUF_PLANE0_PITCH_EXT,
     EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT},
    {EGL_DMA_BUF_PLANE1_FD_EXT, EGL_DMA_BUF_PLANE1_OFFSET_EXT, EGL_DMA_BUF_PLANE1_PITCH_EXT,
     EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT},
    {EGL_DMA_BUF_PLANE2_FD_EXT, EGL_DMA_BUF_PLANE2_OFFSET_EXT, EGL_DMA_BUF_PLANE2_PITCH_EXT,
     EGL_DMA_BUF_PLANE2_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE2_MODIFIER_HI_EXT},
    {EGL_DMA_BUF_PLANE3_FD_EXT, EGL_DMA_BUF_PLANE3_OFFSET_EXT, EGL_DMA_BUF_PLANE3_PITCH_EXT,
     EGL_DMA_BUF_PLANE3_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE3_MODIFIER_HI_EXT},
}};

// The EGL attribute list for the descriptor's one layer; nothing when a
// plane names an object the descriptor does not have.
std::optional<std::vector<EGLint>> image_attributes(const ImportDescriptor& descriptor) {
  const auto& layer = descriptor.layers[0];
  std::vector<EGLint> attributes = {
      EGL_WIDTH,  static_cast<EGLint>(descriptor.width),
      EGL_HEIGHT, static_cast<EGLint>(descriptor.height),
      EGL_LINUX_DRM_FOURCC_EXT, static_cast<EGLint>(layer.drm_format)};
  for (uint32_t plane = 0; plane < layer.num_planes; ++plane) {
    uint32_t index = layer.object_index[plane];
    // Both bounds must hold. num_objects comes from the descriptor and could exceed the four
    // object slots.
    if (index >= descriptor.num_objects || index >= 4) return std::nullopt;
    const auto& object = descriptor.objects[index];
    const PlaneAttributes& names = plane_attributes[plane];
    attributes.insert(attributes.end(),
                      {names.fd, object.fd, names.offset, static_cast<EGLint>(layer.offset[plane]),
                       names.pitch, static_cast<EGLint>(layer.pitch[plane])});
    // The modifier is passed only when it is valid; otherwise EGL is left to use the buffer's
    // implicit layout. The 64-bit value is split in two: for 0x0100000000000002, lo is 0x00000002
    // and hi is 0x01000000.
    if (object.drm_format_modifier != drm_format_mod_invalid) {
      attributes.insert(
          attributes.end(),
          {names.modifier_lo, static_cast<EGLint>(object.drm_format_modifier & 0xFFFFFFFFu),
           names.modifier_hi, static_cast<EGLint>(object.drm_format_modifier >> 32)});
    }
  }
  // EGL_NONE ends the attribute list.
  attributes.push_back(EGL_NONE);
  return attributes;
}

}  // namespace

std::optional<ImportedTexture> import_texture(const GlState& gl,
                                              const ImportDescriptor& descriptor) {
  // The plane check must come before image_attributes, which indexes the four-entry
  // plane_attributes table by plane.
  if (descriptor.num_layers != 1 || descriptor.layers[0].num_planes > 4) return std::nullopt;
  auto attributes = image_attributes(descriptor);
  if (!attributes) return std::nullopt;
  // A DMA-BUF import takes no context and no client buffer; everything is in the attribute list.
  EGLImageKHR image = gl.egl().create_image(gl.display(), EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT,
                                            nullptr, attributes->data());
  // Nothing is owned yet, so this failure has nothing to release.
  if (image == EGL_NO_IMAGE_KHR) return std::nullopt;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  // Owned from here on, so every failure below releases both.
  ImportedTexture imported(gl, texture, image);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The texture takes the image as its storage, so it samples the buffer's memory rather than a
  // copy.
  gl.egl().image_target_texture(GL_TEXTURE_2D, image);
  // Returning here destroys imported, which deletes the texture and the image. An error left over
  // from earlier GL calls on this context also ends up here.
  if (glGetError() != GL_NO_ERROR) return std::nullopt;
  // imported is moved into the optional, leaving the local with texture 0 and no image, so its
  // destructor frees nothing.
  return imported;
}

ImportedTexture::~ImportedTexture() {
  // The texture is deleted first, while the image it is bound to still exists.
  if (texture_) glDeleteTextures(1, &texture_);
  if (image_ != EGL_NO_IMAGE_KHR) gl_->egl().destroy_image(gl_->display(), image_);
}

}  // namespace corvane
