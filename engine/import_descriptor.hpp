#pragma once
// How a DMA-BUF picture is described for import into GL: libva's DRM PRIME
// surface descriptor, which vaExportSurfaceHandle fills and FFmpeg's DRM
// frames map onto field by field.
#include <va/va.h>
#include <va/va_drmcommon.h>

#include "engine/engine.h"

namespace corvane {

using ImportDescriptor = VADRMPRIMESurfaceDescriptor;
static_assert(sizeof(ImportDescriptor) == 312, "libva's DRM PRIME descriptor layout");

inline constexpr uint64_t drm_format_mod_invalid = 0x00FFFFFFFFFFFFFFull;

// One object (the frame's descriptor, size unknown, its modifier) and one
// layer of the frame's format whose planes (plane_count, 0 read as 1 and
// more than 4 as 4) all lie in that object.
ImportDescriptor import_descriptor_from_frame(const FrameDesc& frame);

}  // namespace corvane
