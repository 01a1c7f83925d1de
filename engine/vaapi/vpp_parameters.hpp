#pragma once
// The one video-processing step of the VA-API pipeline: the RGB picture
// (scan-out, or scan-out with cursor) converted into the encoder's NV12
// surface with BT.601 colour, over an opaque black background.
#include <va/va.h>
#include <va/va_vpp.h>

namespace corvane {

inline constexpr uint32_t vpp_background_black = 0xFF000000;

// The parameters for converting input; both regions point at region,
// which must outlive the buffer made from them.
VAProcPipelineParameterBuffer vpp_parameters(VASurfaceID input, const VARectangle& region);

}  // namespace corvane
