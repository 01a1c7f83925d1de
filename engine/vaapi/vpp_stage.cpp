/*
 * Owns a VA video-processing config and context on the encoder's display, and runs one conversion
 * per picture through them. create builds the config and then the context, and marks whichever
 * failed as invalid so the destructor releases only what exists. convert makes a parameter buffer,
 * then begins, renders and ends the picture on the output surface; the buffer is destroyed on
 * every exit.
 */
#include "engine/vaapi/vpp_stage.hpp"

#include <string>

#include "engine/engine_log.hpp"
#include "engine/vaapi/vpp_parameters.hpp"

namespace corvane {
namespace {

bool succeeded(VAStatus status, const char* step) {
  if (status == VA_STATUS_SUCCESS) return true;
  engine_log(engine_normal, EngineTag::kms_vaapi, std::string(step) + ": " + vaErrorStr(status));
  return false;
}

struct ParameterBuffer {
  VADisplay display;
  VABufferID id = VA_INVALID_ID;
  ~ParameterBuffer() {
    if (id != VA_INVALID_ID) vaDestroyBuffer(display, id);
  }
};

}  // namespace

std::expected<VppStage, int> VppStage::create(VADisplay display, int width, int height) {
  VppStage stage(display);
  if (!succeeded(vaCreateConfig(display, VAProfileNone, VAEntrypointVideoProc, nullptr, 0,
                                &stage.config_),
                 "create cursor VPP config")) {
    stage.config_ = VA_INVALID_ID;
    return std::unexpected(7);
  }
  if (!succeeded(vaCreateContext(display, stage.config_, width, height, VA_PROGRESSIVE, nullptr, 0,
                                 &stage.context_),
                 "create cursor VPP context")) {
    stage.context_ = VA_INVALID_ID;
    return std::unexpected(7);
  }
  return stage;
}

VppStage::~VppStage() {
  if (context_ != VA_INVALID_ID) vaDestroyContext(display_, context_);
  if (config_ != VA_INVALID_ID) vaDestroyConfig(display_, config_);
}

int VppStage::convert(VASurfaceID input, VASurfaceID output, int width, int height) {
  // The rectangle is declared before the buffer, so it outlives the buffer as the parameters'
  // region pointers require. The sizes are cut to VARectangle's 16-bit fields.
  VARectangle region{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
  VAProcPipelineParameterBuffer parameters = vpp_parameters(input, region);
  ParameterBuffer buffer{display_};
  if (!succeeded(vaCreateBuffer(display_, context_, VAProcPipelineParameterBufferType,
                                sizeof parameters, 1, &parameters, &buffer.id),
                 "create cursor VPP parameters")) {
    buffer.id = VA_INVALID_ID;
    return -5;
  }
  // Every failure returns -5, and the ParameterBuffer still destroys the buffer.
  if (!succeeded(vaBeginPicture(display_, context_, output), "begin cursor VPP picture")) return -5;
  if (!succeeded(vaRenderPicture(display_, context_, &buffer.id, 1), "render cursor VPP picture")) {
    return -5;
  }
  if (!succeeded(vaEndPicture(display_, context_), "end cursor VPP picture")) return -5;
  return 0;
}

}  // namespace corvane
