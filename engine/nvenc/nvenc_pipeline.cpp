/*
 * Runs the NVENC capture path. open_nvenc_pipeline constructs the pipeline and runs open, which
 * checks the rates and loads libcuda. It then opens the capture source and cursor tracker and
 * measures the first frame. build_gl imports and draws that first frame into the owned texture,
 * and build_encoder attaches CUDA and the encoder and finally creates the pacer. Each encode_frame
 * call paces, grabs, queries the cursor, draws the frame into the owned texture and releases it,
 * copies the texture into a CUDA pool frame, and encodes it. Each step returns its own status
 * code. The destructor tears down in an order that keeps GL current for the CUDA unregister.
 */
#include "engine/nvenc/nvenc_pipeline.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <chrono>
#include <cstdlib>

#include "engine/engine_log.hpp"
#include "engine/imported_texture.hpp"

namespace corvane {
namespace {

void log_nvenc(std::string_view message) {
  engine_log(engine_normal, EngineTag::kms_nvenc, message);
}

// Monotonic microseconds: presentation times only increase and are unaffected by wall-clock
// changes, matching the encoder's microsecond time base.
int64_t steady_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string text_or(const char* text, const char* otherwise) { return text ? text : otherwise; }

}  // namespace

// A null or empty encoder name falls back to h264_nvenc; stage timing is switched by the
// CORVANE_KMS_STAGES environment variable.
NvencPipeline::NvencPipeline(const NvencOpenRequest& request, const NvencSeams& seams)
    : seams_(seams),
      kbps_(request.kbps),
      fps_(request.fps),
      gop_(request.gop),
      encoder_name_(request.encoder && *request.encoder ? request.encoder : "h264_nvenc"),
      stages_(stage_timing_wanted(std::getenv("CORVANE_KMS_STAGES"))) {}

std::unique_ptr<NvencPipeline> open_nvenc_pipeline(const NvencOpenRequest& request, int32_t& result,
                                                   const NvencSeams& seams) {
  // On a nonzero result the partly built pipeline is destroyed here, and its destructor handles
  // members that were never created.
  std::unique_ptr<NvencPipeline> pipeline(new NvencPipeline(request, seams));
  result = pipeline->open(request);
  if (result != 0) return nullptr;
  return pipeline;
}

int NvencPipeline::open(const NvencOpenRequest& request) {
  // The pacer divides by the frame rate and the encoder's rate fields
  // would be nonsense: refuse before touching anything.
  if (request.fps <= 0 || request.kbps <= 0 || request.gop <= 0) {
    log_nvenc("frame rate, bit rate and key-frame interval must be positive");
    return 7;
  }
  // A machine without NVIDIA must not reach GL work that its own driver
  // may not survive (Mesa's kms_swrast crashes drawing an imported
  // scan-out it cannot map): without libcuda.so.1 nothing else is opened.
  auto cuda = load_cuda(seams_.cuda);
  // Without libcuda the error is 6, and the capture source, GL and encoder are never opened.
  if (!cuda) return cuda.error();
  cuda_functions_ = std::move(*cuda);

  // Marked held only after open_capture succeeds, so a failed open releases nothing, while the
  // early returns below release the frame through its destructor.
  HeldFrame first(source_);
  int opened = open_capture(source_, request.device, static_cast<uint32_t>(request.connector_id),
                            first.fresh());
  if (opened != 0) return opened;
  first.hold();
  const FrameDesc& frame = first.desc();

  // The tracker follows the CRTC that the capture source opened on.
  tracker_.emplace(open_cursor_tracker(request.device, source_.crtc_id()));
  render_node_ = text_or(source_.library()->scanwell_render_node(source_.context()), "");
  std::optional<uint64_t> size = dma_buf_size(frame.fd);
  if (!size) {
    engine_log(engine_normal, EngineTag::kms, "dma-buf size query failed");
    return 7;
  }
  scanout_ = ScanoutState{frame.width, frame.height, frame.fourcc, frame.modifier, *size};
  // Kept apart from scanout_.modifier, which capture_next_frame updates. draw_failed compares the
  // two to tell a new modifier from a real drawing failure.
  open_modifier_ = frame.modifier;

  int built = build_gl(frame);
  // The first frame goes back to the library once it has been drawn, before CUDA and the encoder
  // are set up.
  first.release();
  if (built != 0) return built;
  return build_encoder();
}

int NvencPipeline::build_gl(const FrameDesc& first) {
  // An empty render node is passed as null, so render_node_device receives no path.
  const char* node = render_node_.empty() ? nullptr : render_node_.c_str();
  std::string egl_failed = "EGL on " + (node ? render_node_ : "no render node") + " failed";
  // A device set in the seams takes priority over the one derived from the render node.
  gl_ = create_gl_state_on(seams_.egl_device ? seams_.egl_device : render_node_device(node), 3);
  if (!gl_) {
    log_nvenc(egl_failed);
    return 7;
  }
  auto owned = create_owned_texture(*gl_, scanout_.width, scanout_.height);
  if (!owned) {
    log_nvenc(egl_failed);
    return 7;
  }
  owned_.emplace(std::move(*owned));
  // The first frame goes the way every frame will, so that a scan-out this
  // GPU cannot import is known before anything else is built.
  if (!gl_->make_current()) {
    log_nvenc("drawing the scanout failed");
    return 7;
  }
  // A frame with more than 4 planes skips import and is treated the same as an EGL refusal.
  auto imported = first.plane_count > 4 ? std::nullopt
                                        : import_texture(*gl_, import_descriptor_from_frame(first));
  if (!imported) {
    log_nvenc("EGL refused the scanout's format or modifier");
    // 5 marks a scan-out this GPU cannot import, apart from the general failure 7.
    return 5;
  }
  if (!owned_->draw(imported->texture(), CursorInfo{})) {
    log_nvenc("drawing the scanout failed");
    return 7;
  }
  return 0;
}

int NvencPipeline::build_encoder() {
  // CUDA registers the texture of the GL context that is current, so GL must be current before
  // set_up.
  if (!gl_->make_current()) {
    log_nvenc("drawing the scanout failed");
    return 7;
  }
  // The function table moves into the CudaInterop, which closes libcuda; cuda_functions_ is empty
  // afterwards.
  auto cuda = CudaInterop::set_up(std::move(cuda_functions_), owned_->texture(), scanout_.width,
                                  scanout_.height);
  if (!cuda) return cuda.error();
  cuda_ = std::move(*cuda);

  NvencSettings settings{static_cast<int>(scanout_.width), static_cast<int>(scanout_.height), fps_,
                         kbps_, gop_};
  auto encoder = open_nvenc_encoder(encoder_name_, settings, cuda_->frames());
  if (!encoder) return encoder.error();
  encoder_ = std::move(*encoder);

  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (!packet_ || !frame_) return 7;
  const CaptureLibrary& library = *source_.library();
  engine_log(engine_detail, EngineTag::kms_nvenc,
             "kms nvenc pipeline up: " + std::to_string(scanout_.width) + "x" +
                 std::to_string(scanout_.height) + " on " +
                 text_or(library.scanwell_gpu_driver(source_.context()), "?") + " via " +
                 render_node_);
  // Created last: encode_frame dereferences pacer_, tracker_, cuda_ and encoder_ unchecked, and
  // only a fully opened pipeline is ever returned.
  pacer_.emplace(fps_);
  return 0;
}

int32_t NvencPipeline::set_rate(int32_t fps, int32_t kbps) {
  if (!nvenc_rate_change_allowed(fps_, fps, kbps)) return -1;
  // FFmpeg's NVENC encoder reconfigures itself when an open context's rate
  // fields change, from its next frame on.
  kbps_ = kbps;
  // fps_ is untouched, since only a same-rate change gets this far.
  set_nvenc_rate(*encoder_, kbps);
  return 0;
}

bool NvencPipeline::draw(const FrameDesc& frame, const CursorInfo& cursor, const char* refusal) {
  // A failed make_current returns false without a log line, unlike an import refusal.
  if (!gl_->make_current()) return false;
  auto imported = frame.plane_count > 4 ? std::nullopt
                                        : import_texture(*gl_, import_descriptor_from_frame(frame));
  if (!imported) {
    log_nvenc(refusal);
    return false;
  }
  // The imported texture lives until this function returns, which outlasts the draw.
  return owned_->draw(imported->texture(), cursor);
}

// A buffer whose modifier changed since open may simply be one this
// pipeline was not built for: a rebuild, not a failure.
int32_t NvencPipeline::draw_failed() const { return scanout_.modifier != open_modifier_ ? 2 : -6; }

int32_t NvencPipeline::encode_frame(PacketSink sink, void* user, int32_t force_keyframe) {
  stages_.start_frame();
  // Waits before grabbing, so each grab happens at the paced time.
  pacer_->wait();
  stages_.mark(Stage::pace);

  HeldFrame frame(source_);
  int captured = capture_next_frame(source_, scanout_, frame);
  // 2 and -1 pass straight to the caller; nothing is held on those paths.
  if (captured != 0) return captured;
  stages_.mark(Stage::grab);

  // Taken once right after the grab and used for every packet of this frame.
  int64_t pts_us = steady_microseconds();
  CursorInfo reported{};
  int queried = tracker_->update(*source_.library(), source_.context(), reported);
  CursorInfo cursor = cursor_warning_.to_draw(queried, reported);
  stages_.mark(Stage::cursor);

  bool drawn = draw(frame.desc(), cursor, "EGL refused the scanout");
  // Released as soon as the frame is drawn, so the scan-out buffer is held for the least time and
  // before the CUDA copy and the encode.
  frame.release();
  if (!drawn) return draw_failed();
  stages_.mark(Stage::draw);

  // The pool buffer is attached to frame_; the copy failure path and encode_nvenc_frame both
  // unreference it, so it returns to the pool.
  int error = av_hwframe_get_buffer(cuda_->frames(), frame_, 0);
  if (error < 0) {
    log_ffmpeg_error("CUDA frame", error);
    return -3;
  }
  if (cuda_->copy_into(*frame_) != 0) {
    av_frame_unref(frame_);
    return -4;
  }
  stages_.mark(Stage::copy);

  // Only a fully successful frame reaches the encode mark and end_frame; earlier returns end the
  // frame without them.
  int32_t status =
      encode_nvenc_frame(*encoder_, *frame_, *packet_, pts_us, force_keyframe != 0, sink, user);
  if (status != 0) return status;
  stages_.mark(Stage::encode);
  stages_.end_frame();
  stages_.report_when_due();
  return 0;
}

NvencPipeline::~NvencPipeline() {
  // Unregistered only while the GL context can be made current, since the registration belongs to
  // that context.
  if (cuda_ && cuda_->registered() && gl_ && gl_->make_current()) cuda_->unregister();
  // The encoder goes before cuda_, so its reference to the frame pool is dropped before the pool
  // and CUDA device are freed.
  encoder_.reset();
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  cuda_.reset();
  // Still owns the function table only when open failed before build_encoder moved it into cuda_.
  cuda_functions_.reset();
  source_.close();
  tracker_.reset();
  // The owned texture goes before gl_, the context its GL objects belong to.
  owned_.reset();
  gl_.reset();
}

}  // namespace corvane
