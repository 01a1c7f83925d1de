#pragma once
// The VA side of the cursor overlay: which surface the video-processing
// step reads. Without a drawable cursor it is the mapped scan-out itself
// and GL is not touched; with one, a BGRA surface from the pool into which
// GL draws the scan-out and the cursor.
#include <va/va.h>

#include <expected>

#include "engine/engine.h"
#include "engine/gl_state.hpp"
#include "engine/vaapi/ffmpeg_owners.hpp"

namespace corvane {

struct CursorSurfaceInputs {
  VADisplay display = nullptr;
  AVBufferRef* bgra_frames = nullptr;  // pool of BGRA surfaces
  AVFrame* cursor_frame = nullptr;     // receives the surface drawn into
  const AVFrame* source = nullptr;     // the DRM PRIME scan-out
  const AVFrame* mapped = nullptr;     // its VA surface
};

// The conversion's input surface, or a negative error: AVERROR(EINVAL) for
// a cursor wider or taller than 1024 pixels, the pool's error, or -5 after
// "cursor EGL composition failed".
std::expected<VASurfaceID, int> cursor_surface(GlState& gl, const CursorSurfaceInputs& inputs,
                                               const CursorInfo& cursor);

// The VA surface of a VAAPI frame.
inline VASurfaceID surface_of(const AVFrame& frame) {
  return static_cast<VASurfaceID>(reinterpret_cast<uintptr_t>(frame.data[3]));
}

}  // namespace corvane
