// nvenc_backend: the CaptureBackend table over the NVENC pipeline.
#include "engine/nvenc/nvenc_backend.h"

#include "engine/nvenc/nvenc_pipeline.hpp"

namespace corvane {
namespace {

// The session handle is the NvencPipeline pointer itself, so this is only valid for handles
// returned by nvenc_open and not yet closed.
NvencPipeline& pipeline_of(CaptureSession* session) {
  return *reinterpret_cast<NvencPipeline*>(session);
}

CaptureSession* nvenc_open(const char* device, int32_t connector_id, const char* encoder,
                           int32_t fps, int32_t kbps, int32_t gop, int32_t* result) {
  // A null device becomes the empty string, which lets the capture library choose.
  NvencOpenRequest request{device ? device : "", connector_id, encoder, fps, kbps, gop};
  // open_nvenc_pipeline always writes the result; this initial value is overwritten on every path.
  int32_t opened = 7;
  auto pipeline = open_nvenc_pipeline(request, opened);
  *result = opened;
  // Ownership passes to the caller until nvenc_close; a failed open releases a null pointer, so
  // the session is null while result holds the nonzero open code.
  return reinterpret_cast<CaptureSession*>(pipeline.release());
}

// Always 0: the size is fixed at open time, because a changed scan-out makes encode_frame return 2
// instead of resizing.
int32_t nvenc_get_size(CaptureSession* session, int32_t* width, int32_t* height) {
  *width = static_cast<int32_t>(pipeline_of(session).width());
  *height = static_cast<int32_t>(pipeline_of(session).height());
  return 0;
}

int32_t nvenc_set_rate(CaptureSession* session, int32_t fps, int32_t kbps) {
  return pipeline_of(session).set_rate(fps, kbps);
}

int32_t nvenc_encode_frame(CaptureSession* session, PacketSink sink, void* user,
                           int32_t force_keyframe) {
  return pipeline_of(session).encode_frame(sink, user, force_keyframe);
}

// Deleting runs the pipeline's destructor, which tears everything down in its fixed order.
void nvenc_close(CaptureSession* session) { delete reinterpret_cast<NvencPipeline*>(session); }

}  // namespace
}  // namespace corvane

// Aggregate initialisation is positional, so these entries must stay in the order of
// CaptureBackend's fields.
extern "C" const CaptureBackend nvenc_backend = {
    corvane::nvenc_open,         corvane::nvenc_get_size, corvane::nvenc_set_rate,
    corvane::nvenc_encode_frame, corvane::nvenc_close,
};
