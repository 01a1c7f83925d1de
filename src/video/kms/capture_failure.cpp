/*
 * Reduces a backend open result to a CaptureFailure and gives each kind a message and a rank.
 * capture_failure_for casts codes 1 to 6 straight to the enum, whose values match them, and folds
 * every other code into pipeline_failed.
 */
#include "video/kms/capture_failure.hpp"

namespace corvane {

CaptureFailure capture_failure_for(int32_t open_result) {
  // 0, 7, negative values and anything above 7 all become pipeline_failed.
  if (open_result >= 1 && open_result <= 6) return static_cast<CaptureFailure>(open_result);
  return CaptureFailure::pipeline_failed;
}

const char* capture_failure_message(CaptureFailure failure) {
  switch (failure) {
    case CaptureFailure::library_missing:
      return "libscanwell is not installed, or is not the version this sender was built against";
    case CaptureFailure::no_device:
      return "no DRM device to capture from";
    case CaptureFailure::helper_refused:
      return "scanwell-helper is not installed, or this account may not run it";
    case CaptureFailure::nothing_scanned_out:
      return "no display is being scanned out";
    case CaptureFailure::format_not_importable:
      return "the display's scanout format cannot be imported by the GPU's encoder";
    case CaptureFailure::encoder_unavailable:
      return "the GPU's hardware encoder would not open";
    case CaptureFailure::pipeline_failed:
      return "the capture pipeline failed to build; the log has why";
  }
  // Reached only for a value outside the enum; it repeats the pipeline_failed text.
  return "the capture pipeline failed to build; the log has why";
}

int capture_failure_rank(CaptureFailure failure) {
  switch (failure) {
    case CaptureFailure::library_missing:
    case CaptureFailure::helper_refused:
      // library_missing and helper_refused share the top rank, so neither outranks the other.
      return 5;
    case CaptureFailure::nothing_scanned_out:
      return 4;
    case CaptureFailure::encoder_unavailable:
      return 3;
    case CaptureFailure::format_not_importable:
      return 2;
    case CaptureFailure::pipeline_failed:
      return 1;
    case CaptureFailure::no_device:
      return 0;
  }
  // Values outside the enum rank with no_device, at the bottom.
  return 0;
}

}  // namespace corvane
