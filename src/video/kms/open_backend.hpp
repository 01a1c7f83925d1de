#pragma once
// Opens one capture session on a DRM device through the backend its GPU
// calls for.
#include <cstdint>
#include <expected>
#include <string>

#include "engine/backend_choice.hpp"
#include "video/kms/backend_session.hpp"
#include "video/kms/capture_failure.hpp"

namespace corvane {

struct BackendOpen {
  std::string device_path;  // /dev/dri/card1
  uint32_t connector_id = 0;
  bool nvidia = false;
  bool hevc = false;
  uint32_t fps = 30;
  uint32_t kbps = 2000;
  uint32_t keyframe_interval = 30;
};

// Why the open failed, with the encoder it tried last.
struct BackendOpenFailure {
  CaptureFailure kind;
  std::string encoder;
};

// The table takes signed numbers; a value beyond them asks for the most.
int32_t backend_number(uint32_t value);

std::expected<BackendSession, BackendOpenFailure> open_backend(const BackendTables& tables,
                                                                const BackendOpen& open);

}  // namespace corvane
