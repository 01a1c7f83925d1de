/*
 * Fills the pipeline parameters for a full-frame conversion of the RGB input into NV12.
 */
#include "engine/vaapi/vpp_parameters.hpp"

namespace corvane {

static_assert(sizeof(VAProcPipelineParameterBuffer) == 224, "libva's VPP parameter layout");

VAProcPipelineParameterBuffer vpp_parameters(VASurfaceID input, const VARectangle& region) {
  VAProcPipelineParameterBuffer parameters{};
  parameters.surface = input;
  parameters.surface_region = &region;
  parameters.output_region = &region;
  // No input standard is given; the output is tagged BT.601 to match the encoder.
  parameters.surface_color_standard = VAProcColorStandardNone;
  parameters.output_background_color = vpp_background_black;
  parameters.output_color_standard = VAProcColorStandardBT601;
  return parameters;
}

}  // namespace corvane
