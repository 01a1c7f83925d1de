#pragma once
// Which CaptureBackend serves a device: NVENC for the NVIDIA driver, VA-API
// otherwise, and the software backend when the hardware one cannot serve
// this scan-out or encoder (results 5, 6, 7). CORVANE_ENCODER forces one.
#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace corvane {

// The backends on offer; a null table is one this build does not have.
struct BackendTables {
  const CaptureBackend* vaapi = nullptr;
  const CaptureBackend* nvenc = nullptr;
  const CaptureBackend* software = nullptr;
};

// This build's tables.
BackendTables built_backends();

struct BackendRequest {
  const char* device = "";  // DRM device path; empty lets the library choose
  int32_t connector_id = 0;
  bool nvidia = false;  // the device's kernel driver is NVIDIA's
  bool hevc = false;
  int32_t fps = 30;
  int32_t kbps = 2000;
  int32_t gop = 30;
};

// The session opened, with the table that serves it; or a null session and
// the open result to report (the hardware backend's when it was tried).
struct OpenedBackend {
  const CaptureBackend* backend = nullptr;
  CaptureSession* session = nullptr;
  int32_t result = 7;
  // The encoder that serves the session; without one, the encoder tried
  // last, or the one wanted when its backend is not built.
  std::string encoder;
};

// forced is the value of CORVANE_ENCODER (null: unset). "software",
// "vaapi" or "nvenc" opens that backend alone; unset or empty chooses
// automatically; anything else is logged and chooses automatically.
OpenedBackend open_chosen_backend(const BackendTables& tables, const BackendRequest& request,
                                  const char* forced);

// The same, forced by the environment's CORVANE_ENCODER.
OpenedBackend open_chosen_backend(const BackendTables& tables, const BackendRequest& request);

}  // namespace corvane
