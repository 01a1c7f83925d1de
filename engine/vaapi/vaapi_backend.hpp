#pragma once
// vaapi_backend's open with the GL display given, for the lab where the
// render node's own EGL device cannot import a DMA-BUF. The session it
// returns is served and closed through vaapi_backend's other entries.
#include <cstdint>

#include "engine/engine.h"
#include "engine/gl_state.hpp"

namespace corvane {

struct VaapiOpenRequest {
  const char* device = "";
  int32_t connector_id = 0;
  const char* encoder = nullptr;  // null or empty: "h264_vaapi"
  int32_t fps = 30;
  int32_t kbps = 2000;
  int32_t gop = 30;
};

// Null gl_display: the EGL device of the capture library's render node.
CaptureSession* open_vaapi_session(const VaapiOpenRequest& request, int32_t& result,
                                   const EglDisplayChoice& gl_display);

}  // namespace corvane
