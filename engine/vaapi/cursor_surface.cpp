/*
 * Chooses the surface that video processing reads for one frame. With no cursor to draw it returns
 * the mapped scan-out's own surface. Otherwise it takes a fresh BGRA surface from the pool, syncs
 * it, exports it as DRM PRIME and has GL compose the scan-out plus the cursor into it, then
 * returns that surface.
 */
#include "engine/vaapi/cursor_surface.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <unistd.h>

#include "engine/engine_log.hpp"
#include "engine/vaapi/prime_descriptor.hpp"
#include "engine/vaapi_composition.hpp"

namespace corvane {
namespace {

// A surface exported for GL; its descriptors are closed when dropped (the
// import holds its own references).
struct ExportedSurface {
  // exported is set only after vaExportSurfaceHandle succeeds, so a failed export closes nothing;
  // at most four object fds are closed.
  VADRMPRIMESurfaceDescriptor descriptor{};
  bool exported = false;
  ~ExportedSurface() {
    if (!exported) return;
    for (uint32_t i = 0; i < descriptor.num_objects && i < 4; ++i) close(descriptor.objects[i].fd);
  }
};

int composition_failed() {
  engine_log(engine_normal, EngineTag::kms_vaapi, "cursor EGL composition failed");
  return -5;
}

}  // namespace

std::expected<VASurfaceID, int> cursor_surface(GlState& gl, const CursorSurfaceInputs& inputs,
                                               const CursorInfo& cursor) {
  auto overlay = cursor_overlay(cursor);
  if (!overlay) return std::unexpected(overlay.error());
  if (*overlay == CursorOverlay::none) return surface_of(*inputs.mapped);

  // Releases the surface from the previous call before the pool hands out a new one.
  av_frame_unref(inputs.cursor_frame);
  if (int taken = av_hwframe_get_buffer(inputs.bgra_frames, inputs.cursor_frame, 0); taken < 0) {
    return std::unexpected(taken);
  }
  VASurfaceID target = surface_of(*inputs.cursor_frame);
  if (!gl.make_current()) return std::unexpected(composition_failed());
  // Waits for pending VA work on the surface to finish before GL draws into it.
  if (vaSyncSurface(inputs.display, target) != VA_STATUS_SUCCESS) {
    return std::unexpected(composition_failed());
  }
  const auto* prime = reinterpret_cast<const AVDRMFrameDescriptor*>(inputs.source->data[0]);
  uint32_t width = static_cast<uint32_t>(inputs.mapped->width);
  uint32_t height = static_cast<uint32_t>(inputs.mapped->height);
  // The scan-out is described to GL from the PRIME frame's own descriptor, at the mapped frame's
  // size.
  ImportDescriptor scanout = import_descriptor_from_prime(*prime, width, height);

  ExportedSurface exported;
  if (vaExportSurfaceHandle(inputs.display, target, VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2,
                            VA_EXPORT_SURFACE_WRITE_ONLY | VA_EXPORT_SURFACE_COMPOSED_LAYERS,
                            &exported.descriptor) != VA_STATUS_SUCCESS) {
    return std::unexpected(composition_failed());
  }
  exported.exported = true;
  int composed = compose_cursor(gl, scanout, exported.descriptor, width, height, cursor);
  // The exported fds are closed when exported leaves scope, after composition on both paths.
  if (composed < 0) return std::unexpected(composed);
  return target;
}

}  // namespace corvane
