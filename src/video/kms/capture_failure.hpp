#pragma once
// Why a capture session would not open, reduced from the backend's open
// result to the few reasons a person can act on.
#include <cstdint>

namespace corvane {

enum class CaptureFailure : uint8_t {
  library_missing = 1,
  no_device = 2,
  helper_refused = 3,
  nothing_scanned_out = 4,
  format_not_importable = 5,
  encoder_unavailable = 6,
  pipeline_failed = 7,
};

// The kind for a failed open's result: 1 to 6 are their own kind,
// everything else (0 without a session included) is a failed pipeline.
CaptureFailure capture_failure_for(int32_t open_result);

const char* capture_failure_message(CaptureFailure failure);

// How much a failure says about the whole machine rather than one device:
// a missing library or helper outranks everything, no device ranks last.
int capture_failure_rank(CaptureFailure failure);

}  // namespace corvane
