#pragma once
// How a grabbed scan-out is described to FFmpeg as a DRM PRIME frame, and
// how such a frame is described again to GL for the cursor overlay.
#include <cstdint>

extern "C" {
#include <libavutil/hwcontext_drm.h>
}

#include "engine/engine.h"
#include "engine/import_descriptor.hpp"

namespace corvane {

// One object (fd, the buffer's size, the frame's modifier) and one layer of
// the frame's format whose planes all lie in that object: plane_count 0
// gives one plane, more than 4 gives 4.
AVDRMFrameDescriptor prime_descriptor(const FrameDesc& frame, int fd, uint64_t buffer_size);

// The same objects and layers, copied field by field (at most four of
// each), for a picture of width x height.
ImportDescriptor import_descriptor_from_prime(const AVDRMFrameDescriptor& prime, uint32_t width,
                                              uint32_t height);

}  // namespace corvane
