#pragma once
// The NVENC pipeline behind nvenc_backend: the scan-out imported into GL
// ES, drawn with the cursor into a texture of its own, copied by CUDA into
// a frame of FFmpeg's CUDA pool and encoded by h264_nvenc or hevc_nvenc.
// No pixel passes through system memory.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/capture_source.hpp"
#include "engine/cursor_tracker.hpp"
#include "engine/engine.h"
#include "engine/frame_pacer.hpp"
#include "engine/gl_state.hpp"
#include "engine/next_frame.hpp"
#include "engine/nvenc/cuda_interop.hpp"
#include "engine/nvenc/cursor_warning.hpp"
#include "engine/nvenc/nvenc_encoder.hpp"
#include "engine/nvenc/owned_texture.hpp"
#include "engine/nvenc/stage_timing.hpp"

namespace corvane {

struct NvencOpenRequest {
  const char* device = "";  // empty lets the capture library choose
  int32_t connector_id = 0;
  const char* encoder = nullptr;  // null or empty: "h264_nvenc"
  int32_t fps = 30;
  int32_t kbps = 2000;
  int32_t gop = 30;
};

// What tests replace: the EGL device (null: the one of the library's
// render node) and the CUDA loader.
struct NvencSeams {
  EglDeviceChoice egl_device;
  CudaLoader cuda = load_libcuda;
};

class NvencPipeline {
 public:
  NvencPipeline(const NvencPipeline&) = delete;
  NvencPipeline& operator=(const NvencPipeline&) = delete;
  // Unregisters the texture from CUDA, frees the encoder, drops the CUDA
  // frames and device and closes libcuda.so.1, closes the capture context,
  // the cursor tracker, then the GL objects and context.
  ~NvencPipeline();

  uint32_t width() const { return scanout_.width; }
  uint32_t height() const { return scanout_.height; }

  // 0 applied from the next frame; -1 for another frame rate or a bit
  // rate that is not positive.
  int32_t set_rate(int32_t fps, int32_t kbps);

  // 0 done; 2 the scan-out changed; -1 grab failed; -3 no CUDA frame; -4
  // CUDA push, map or copy failed; -6 drawing failed; -7 encoder submit;
  // -8 encoder receive.
  int32_t encode_frame(PacketSink sink, void* user, int32_t force_keyframe);

 private:
  friend std::unique_ptr<NvencPipeline> open_nvenc_pipeline(const NvencOpenRequest&, int32_t&,
                                                            const NvencSeams&);
  NvencPipeline(const NvencOpenRequest& request, const NvencSeams& seams);

  int open(const NvencOpenRequest& request);
  int build_gl(const FrameDesc& first);
  int build_encoder();
  bool draw(const FrameDesc& frame, const CursorInfo& cursor, const char* refusal);
  int32_t draw_failed() const;

  NvencSeams seams_;
  CaptureSource source_;
  ScanoutState scanout_;
  uint64_t open_modifier_ = 0;
  std::string render_node_;  // empty: the library named none
  std::unique_ptr<GlState> gl_;
  std::optional<OwnedTexture> owned_;
  CudaFunctionsPtr cuda_functions_;  // loaded at open, handed to cuda_
  std::unique_ptr<CudaInterop> cuda_;
  CodecContextPtr encoder_;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int32_t kbps_;
  int32_t fps_;
  int32_t gop_;
  std::string encoder_name_;
  std::optional<CursorTracker> tracker_;
  CursorWarning cursor_warning_;
  StageTiming stages_;
  std::optional<FramePacer> pacer_;
};

// Opens the pipeline; result is always written (0 with a pipeline, else
// the open results of the backend table).
std::unique_ptr<NvencPipeline> open_nvenc_pipeline(const NvencOpenRequest& request, int32_t& result,
                                                   const NvencSeams& seams = {});

}  // namespace corvane
