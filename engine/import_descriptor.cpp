/*
 * Turns a FrameDesc into a libva DRM PRIME descriptor with one object and one layer, the form
 * import_texture accepts.
 */
#include "engine/import_descriptor.hpp"

#include <algorithm>

namespace corvane {

ImportDescriptor import_descriptor_from_frame(const FrameDesc& frame) {
  ImportDescriptor descriptor{};
  descriptor.fourcc = frame.fourcc;
  descriptor.width = frame.width;
  descriptor.height = frame.height;
  descriptor.num_objects = 1;
  descriptor.objects[0].fd = frame.fd;
  descriptor.objects[0].size = 0;
  descriptor.objects[0].drm_format_modifier = frame.modifier;
  descriptor.num_layers = 1;
  auto& layer = descriptor.layers[0];
  layer.drm_format = frame.fourcc;
  // For example, plane_count 2 copies offsets and pitches 0 and 1, with both planes in object 0. A
  // plane_count of 0 gives one plane and 7 gives four.
  layer.num_planes = std::clamp(frame.plane_count, 1u, 4u);
  for (uint32_t plane = 0; plane < layer.num_planes; ++plane) {
    layer.object_index[plane] = 0;
    layer.offset[plane] = frame.offsets[plane];
    layer.pitch[plane] = frame.pitches[plane];
  }
  return descriptor;
}

}  // namespace corvane
