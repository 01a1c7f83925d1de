/*
 * Translates between the engine's frame description, FFmpeg's DRM frame descriptor and the GL
 * import descriptor. Each count is clamped to between 0 and AV_DRM_MAX_PLANES, so the copy loops
 * stay within that many entries.
 */
#include "engine/vaapi/prime_descriptor.hpp"

#include <algorithm>

namespace corvane {
namespace {

// Example, with the limit of 4: -1 gives 0, 3 stays 3, and 6 gives 4.
int clamped_count(int count) { return std::clamp(count, 0, static_cast<int>(AV_DRM_MAX_PLANES)); }

}  // namespace

AVDRMFrameDescriptor prime_descriptor(const FrameDesc& frame, int fd, uint64_t buffer_size) {
  AVDRMFrameDescriptor prime{};
  // There is one object, the buffer's fd, and every plane refers to it by index 0.
  prime.nb_objects = 1;
  prime.objects[0].fd = fd;
  prime.objects[0].size = static_cast<size_t>(buffer_size);
  prime.objects[0].format_modifier = frame.modifier;
  prime.nb_layers = 1;
  AVDRMLayerDescriptor& layer = prime.layers[0];
  layer.format = frame.fourcc;
  // plane_count 0 is read as one plane; for example, 3 planes copies offsets and pitches 0 to 2.
  layer.nb_planes = frame.plane_count == 0 ? 1 : clamped_count(static_cast<int>(frame.plane_count));
  for (int i = 0; i < layer.nb_planes; ++i) {
    layer.planes[i].object_index = 0;
    layer.planes[i].offset = frame.offsets[i];
    layer.planes[i].pitch = frame.pitches[i];
  }
  return prime;
}

ImportDescriptor import_descriptor_from_prime(const AVDRMFrameDescriptor& prime, uint32_t width,
                                              uint32_t height) {
  ImportDescriptor descriptor{};
  descriptor.width = width;
  descriptor.height = height;
  // The fds are copied, not duplicated, so the import still relies on the PRIME frame's
  // descriptors staying open.
  descriptor.num_objects = static_cast<uint32_t>(clamped_count(prime.nb_objects));
  for (uint32_t i = 0; i < descriptor.num_objects; ++i) {
    descriptor.objects[i].fd = prime.objects[i].fd;
    // The object size is narrowed to 32 bits here.
    descriptor.objects[i].size = static_cast<uint32_t>(prime.objects[i].size);
    descriptor.objects[i].drm_format_modifier = prime.objects[i].format_modifier;
  }
  descriptor.num_layers = static_cast<uint32_t>(clamped_count(prime.nb_layers));
  for (uint32_t i = 0; i < descriptor.num_layers; ++i) {
    const AVDRMLayerDescriptor& from = prime.layers[i];
    auto& to = descriptor.layers[i];
    to.drm_format = from.format;
    to.num_planes = static_cast<uint32_t>(clamped_count(from.nb_planes));
    for (uint32_t plane = 0; plane < to.num_planes; ++plane) {
      to.object_index[plane] = static_cast<uint32_t>(from.planes[plane].object_index);
      to.offset[plane] = static_cast<uint32_t>(from.planes[plane].offset);
      to.pitch[plane] = static_cast<uint32_t>(from.planes[plane].pitch);
    }
  }
  // With no layers the fourcc stays at the zero it got from value-initialisation.
  if (descriptor.num_layers > 0) descriptor.fourcc = descriptor.layers[0].drm_format;
  return descriptor;
}

}  // namespace corvane
