// vaapi_backend: the CaptureBackend for GPUs with a VA-API driver. The
// scan-out stays on the GPU from grab to packet: the DMA-BUF is wrapped as
// a DRM PRIME frame, mapped to a VA surface by FFmpeg's hwmap filter,
// drawn over with the cursor by GL when there is one, converted to NV12 by
// the driver's video-processing engine and encoded by FFmpeg's VA-API
// encoder. Rate changes reach the running encoder through injected
// parameter buffers, so the stream does not restart.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_drm.h>
#include <libavutil/hwcontext_vaapi.h>
}

#include "engine/capture_source.hpp"
#include "engine/engine.h"
#include "engine/engine_log.hpp"
#include "engine/frame_pacer.hpp"
#include "engine/gl_state.hpp"
#include "engine/next_frame.hpp"
#include "engine/software/cursor_image.hpp"
#include "engine/vaapi/cursor_surface.hpp"
#include "engine/vaapi/ffmpeg_owners.hpp"
#include "engine/vaapi/hwmap_graph.hpp"
#include "engine/vaapi/prime_descriptor.hpp"
#include "engine/vaapi/rate_injection.hpp"
#include "engine/vaapi/scanout_format.hpp"
#include "engine/vaapi/vaapi_backend.hpp"
#include "engine/vaapi/vaapi_encoder.hpp"
#include "engine/vaapi/vpp_stage.hpp"

namespace corvane {
namespace {

// Everything one capture session owns, from the capture context through the VA objects to GL. The
// handle that open_vaapi_session gives out is a pointer to this, and session_of casts it back.
struct VaapiSession {
  CaptureSource source;
  ScanoutState scanout;
  // The modifier of the first frame, kept so that a later failure can tell whether the scan-out
  // changed.
  uint64_t open_modifier = 0;
  BufferPtr drm_device;
  BufferPtr prime_frames;
  HwmapGraph filter;
  CodecContextPtr encoder;
  PacketPtr packet;
  // source_frame wraps the grabbed DMA-BUF, mapped_frame is its VA surface from the graph, and
  // encoder_frame is the NV12 surface sent to the encoder; all three are reused for each frame.
  FramePtr source_frame;
  FramePtr mapped_frame;
  FramePtr encoder_frame;
  BufferPtr nv12_frames;
  // Borrowed from the VA device that the hwmap graph derived; it is not closed here.
  VADisplay display = nullptr;
  std::optional<VppStage> vpp;
  BufferPtr bgra_frames;
  FramePtr cursor_frame;
  std::unique_ptr<GlState> gl;
  int fps = 0;
  int kbps = 0;
  int gop = 0;
  std::string encoder_name;
  RateInjection rate;
  // Emplaced last in open. set_rate and encode_frame dereference it, so only sessions returned by
  // open are valid handles.
  std::optional<FramePacer> pacer;

  VaapiSession() = default;
  VaapiSession(const VaapiSession&) = delete;
  VaapiSession& operator=(const VaapiSession&) = delete;
  // The encoder and the graph go before the devices they use; the capture
  // context before the VA objects; GL last.
  ~VaapiSession() {
    encoder.reset();
    filter.graph.reset();
    packet.reset();
    source_frame.reset();
    mapped_frame.reset();
    encoder_frame.reset();
    drm_device.reset();
    prime_frames.reset();
    source.close();
    vpp.reset();
    cursor_frame.reset();
    bgra_frames.reset();
    nv12_frames.reset();
    gl.reset();
  }
};

// There is no check here: handle must come from open and must not be closed yet.
VaapiSession& session_of(CaptureSession* handle) {
  return *reinterpret_cast<VaapiSession*>(handle);
}

void log_vaapi(std::string_view message) {
  engine_log(engine_normal, EngineTag::kms_vaapi, message);
}

// Library strings may be null; otherwise stands in for them in logs.
std::string library_text(const char* text, const char* otherwise) {
  return text ? text : otherwise;
}

// An initialised frames context of format on device, width x height, or
// FFmpeg's error.
std::expected<BufferPtr, int> frames_context(AVBufferRef* device, AVPixelFormat format,
                                             AVPixelFormat software_format, int width,
                                             int height) {
  // A failed alloc is reported as ENOMEM. After a failed init, the BufferPtr frees the half-made
  // context.
  BufferPtr frames(av_hwframe_ctx_alloc(device));
  if (!frames) return std::unexpected(AVERROR(ENOMEM));
  auto* context = reinterpret_cast<AVHWFramesContext*>(frames->data);
  context->format = format;
  context->sw_format = software_format;
  context->width = width;
  context->height = height;
  if (int initialised = av_hwframe_ctx_init(frames.get()); initialised < 0) {
    return std::unexpected(initialised);
  }
  return frames;
}

// The graph, the conversion stage, the cursor composition and the encoder
// (the pipeline's step 7). Returns the open result.
int build_pipeline(VaapiSession& session, const char* render_node,
                   const EglDisplayChoice& gl_display) {
  int width = static_cast<int>(session.scanout.width);
  int height = static_cast<int>(session.scanout.height);
  auto graph = build_hwmap_graph(width, height, session.prime_frames.get());
  if (!graph) return graph.error();
  session.filter = std::move(*graph);

  // The sink's frames context belongs to the VA device that hwmap derived from the DRM device.
  // Every later VA object is made on that device and its display.
  AVBufferRef* mapped_frames = av_buffersink_get_hw_frames_ctx(session.filter.sink);
  if (!mapped_frames) return 7;
  AVBufferRef* va_device = reinterpret_cast<AVHWFramesContext*>(mapped_frames->data)->device_ref;
  session.display =
      static_cast<AVVAAPIDeviceContext*>(
          reinterpret_cast<AVHWDeviceContext*>(va_device->data)->hwctx)
          ->display;

  // The encoder's input pool. It must exist before the encoder is opened, because the encoder
  // takes it as hw_frames_ctx.
  auto nv12_frames = frames_context(va_device, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12, width, height);
  if (!nv12_frames) return 7;
  session.nv12_frames = std::move(*nv12_frames);
  auto vpp = VppStage::create(session.display, width, height);
  if (!vpp) return vpp.error();
  session.vpp.emplace(std::move(*vpp));

  // A failed BGRA pool or cursor frame is not reported on its own: without them gl stays null, and
  // open fails below with 7.
  auto bgra_frames = frames_context(va_device, AV_PIX_FMT_VAAPI, AV_PIX_FMT_BGRA, width, height);
  if (bgra_frames) session.bgra_frames = std::move(*bgra_frames);
  session.cursor_frame.reset(av_frame_alloc());
  if (session.bgra_frames && session.cursor_frame) {
    if (av_hwframe_get_buffer(session.bgra_frames.get(), session.cursor_frame.get(), 0) == 0) {
      session.gl = create_gl_state_on_display(
          gl_display ? gl_display : device_display(render_node_device(render_node)), 2);
    }
  }
  // Cursor composition is not optional: a session without GL is never returned.
  if (!session.gl) {
    log_vaapi("cursor EGL initialization failed");
    return 7;
  }

  VaapiEncoderSettings settings{.name = session.encoder_name,
                                .width = width,
                                .height = height,
                                .fps = session.fps,
                                .kbps = session.kbps,
                                .gop = session.gop,
                                .nv12_frames = session.nv12_frames.get()};
  // Opened last, after its NV12 pool and the conversion stage that feeds it.
  auto encoder = open_vaapi_encoder(settings);
  if (!encoder) return encoder.error();
  session.encoder = std::move(*encoder);
  engine_log(engine_detail, EngineTag::kms_vaapi,
             "kms zero-copy pipeline up: " + std::to_string(width) + "x" + std::to_string(height));
  return 0;
}

// Steps 3 to 7 of open, on the first frame. Returns the open result.
int build(VaapiSession& session, const FrameDesc& frame, const char* render_node,
          const EglDisplayChoice& gl_display) {
  // Checked before any device is opened, so an unsupported fourcc fails with 5 and leaves nothing
  // to undo.
  std::optional<AVPixelFormat> format = vaapi_software_format(frame.fourcc);
  if (!format) {
    log_vaapi("scanout format " + std::to_string(frame.fourcc) + " has no VAAPI mapping");
    return 5;
  }
  AVBufferRef* device = nullptr;
  int opened = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_DRM, render_node, nullptr, 0);
  if (opened < 0) {
    log_ffmpeg_error("DRM device open", opened);
    return 7;
  }
  // The session owns the device at once, so any later failure leaves it to the session's
  // destructor.
  session.drm_device.reset(device);
  auto prime_frames = frames_context(device, AV_PIX_FMT_DRM_PRIME, *format,
                                     static_cast<int>(frame.width), static_cast<int>(frame.height));
  if (!prime_frames) {
    log_ffmpeg_error("PRIME frames init", prime_frames.error());
    return 7;
  }
  session.prime_frames = std::move(*prime_frames);
  // The DMA-BUF's byte size is stored in scanout.buffer_size; wrap_source later gives it to each
  // PRIME descriptor.
  std::optional<uint64_t> size = dma_buf_size(frame.fd);
  if (!size) {
    engine_log(engine_normal, EngineTag::kms, "dma-buf size query failed");
    return 7;
  }
  session.scanout = ScanoutState{frame.width, frame.height, frame.fourcc, frame.modifier, *size};
  // open_modifier is the reference that changed_or compares against for the life of the session.
  session.open_modifier = frame.modifier;
  return build_pipeline(session, render_node, gl_display);
}

}  // namespace

CaptureSession* open_vaapi_session(const VaapiOpenRequest& request, int32_t& result,
                                   const EglDisplayChoice& gl_display) {
  // Preset to 7, so that every failure which does not set its own result reports 7.
  result = 7;
  if (request.fps <= 0 || request.kbps <= 0 || request.gop <= 0) {
    log_vaapi("frame rate, bit rate and key-frame interval must be positive");
    return nullptr;
  }
  auto session = std::make_unique<VaapiSession>();
  session->encoder_name = request.encoder && *request.encoder ? request.encoder : "h264_vaapi";
  session->fps = request.fps;
  session->kbps = request.kbps;
  session->gop = request.gop;

  // open_capture fills the first frame. It is held while build reads its descriptor, fd and size,
  // and it is released before the result is checked, so a failed build releases it too.
  HeldFrame first(session->source);
  int opened = open_capture(session->source, request.device,
                            static_cast<uint32_t>(request.connector_id), first.fresh());
  if (opened != 0) {
    result = opened;
    return nullptr;
  }
  first.hold();
  const CaptureLibrary& library = *session->source.library();
  const char* render_node = library.scanwell_render_node(session->source.context());
  result = build(*session, first.desc(), render_node, gl_display);
  first.release();
  if (result != 0) return nullptr;

  engine_log(engine_detail, EngineTag::kms_vaapi,
             "scanwell capture on " +
                 library_text(library.scanwell_gpu_driver(session->source.context()), "?") +
                 " via " + library_text(render_node, "no render node"));
  // The reusable packet and frames are allocated only once the pipeline is up.
  session->packet.reset(av_packet_alloc());
  session->source_frame.reset(av_frame_alloc());
  session->mapped_frame.reset(av_frame_alloc());
  session->encoder_frame.reset(av_frame_alloc());
  if (!session->packet || !session->source_frame || !session->mapped_frame ||
      !session->encoder_frame) {
    result = 7;
    return nullptr;
  }
  session->pacer.emplace(request.fps);
  // From here on the caller owns the session, and only vaapi_close frees it.
  return reinterpret_cast<CaptureSession*>(session.release());
}

namespace {

// The C entry point. result must point at writable storage, and the GL display comes from the
// render node.
CaptureSession* vaapi_open(const char* device, int32_t connector_id, const char* encoder,
                           int32_t fps, int32_t kbps, int32_t gop, int32_t* result) {
  return open_vaapi_session({device, connector_id, encoder, fps, kbps, gop}, *result, nullptr);
}

// Reports session.scanout's size and always returns 0.
int32_t vaapi_get_size(CaptureSession* handle, int32_t* width, int32_t* height) {
  VaapiSession& session = session_of(handle);
  *width = static_cast<int32_t>(session.scanout.width);
  *height = static_cast<int32_t>(session.scanout.height);
  return 0;
}

int32_t vaapi_set_rate(CaptureSession* handle, int32_t fps, int32_t kbps) {
  VaapiSession& session = session_of(handle);
  // Returns -1 once the driver has refused injected parameters, or when its end-picture entry
  // cannot be swapped, so the rate cannot change in place.
  if (session.rate.refused || !end_picture_interposable(session.display)) return -1;
  std::optional<RateParameters> parameters = rate_parameters(fps, kbps);
  // An invalid fps or kbps, including kbps above max_injected_kbps, returns -1 before any state
  // changes.
  if (!parameters) return -1;
  session.rate.display = session.display;
  session.fps = fps;
  session.kbps = kbps;
  // The pacer takes the new frame rate at once. The encoder sees the new rates only through the
  // buffers injected into later pictures.
  session.pacer->set_rate(fps);
  session.rate.parameters = *parameters;
  // pending is never cleared here, so every later picture carries the newest parameters.
  session.rate.pending = true;
  return 0;
}

// Monotonic microseconds, matching the encoder's 1/1000000 time base; used as each frame's pts.
int64_t steady_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Closes every object's descriptor of a PRIME descriptor made by wrap().
void free_prime(void*, uint8_t* data) {
  // Runs when the last reference to the wrapper buffer goes, and closes the duplicated fds that
  // wrap_source gave it.
  auto* prime = reinterpret_cast<AVDRMFrameDescriptor*>(data);
  for (int i = 0; i < prime->nb_objects; ++i) close(prime->objects[i].fd);
  av_free(prime);
}

// The grabbed buffer as the source frame (steps 4 to 7 of encode_frame).
// 0, or -2 after logging.
int wrap_source(VaapiSession& session, const FrameDesc& frame, int64_t pts_us) {
  // A private, close-on-exec copy of the fd. The wrapper stays valid after the held frame is
  // released, and free_prime can close it.
  int fd = fcntl(frame.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    log_vaapi("dma-buf fd dup failed");
    return -2;
  }
  auto* prime = static_cast<AVDRMFrameDescriptor*>(av_mallocz(sizeof(AVDRMFrameDescriptor)));
  if (!prime) {
    close(fd);
    return -2;
  }
  *prime = prime_descriptor(frame, fd, session.scanout.buffer_size);
  AVBufferRef* wrapper = av_buffer_create(reinterpret_cast<uint8_t*>(prime), sizeof *prime,
                                          free_prime, nullptr, 0);
  // Until av_buffer_create succeeds, the fd and the descriptor are freed by hand; after it
  // succeeds, free_prime owns both.
  if (!wrapper) {
    close(fd);
    av_free(prime);
    return -2;
  }
  AVFrame& source = *session.source_frame;
  // Drops the previous frame's wrapper, if it is still attached, before this one is installed.
  av_frame_unref(&source);
  source.buf[0] = wrapper;
  source.data[0] = reinterpret_cast<uint8_t*>(prime);
  source.format = AV_PIX_FMT_DRM_PRIME;
  source.width = static_cast<int>(session.scanout.width);
  source.height = static_cast<int>(session.scanout.height);
  // The frame references the PRIME frames context so that hwmap can map it; a failed reference
  // returns -2.
  source.hw_frames_ctx = av_buffer_ref(session.prime_frames.get());
  source.pts = pts_us;
  return source.hw_frames_ctx ? 0 : -2;
}

// 2 when the buffer's modifier changed since open (an import failure then
// means the scan-out changed), else failure.
int changed_or(const VaapiSession& session, int failure) {
  // For example, a session opened with modifier A that now sees B turns a -5 filter failure into
  // 2.
  return session.scanout.modifier != session.open_modifier ? 2 : failure;
}

// With no image, the info is zeroed and visible is 0.
CursorInfo cursor_info(const CursorImage* image) {
  CursorInfo info{};
  if (!image) return info;
  info.x = image->x;
  info.y = image->y;
  info.width = image->width;
  info.height = image->height;
  info.pixels = image->pixels;
  info.visible = 1;
  return info;
}

// The conversion into a fresh NV12 encoder frame, with the cursor drawn when
// it is drawable. 0 or a negative error.
int convert(VaapiSession& session, const CursorInfo& cursor) {
  AVFrame& output = *session.encoder_frame;
  // The previous frame's surface goes back to the pool first.
  av_frame_unref(&output);
  if (int taken = av_hwframe_get_buffer(session.nv12_frames.get(), &output, 0); taken < 0) {
    return taken;
  }
  // Copies the pts and the other properties of the mapped frame onto the new surface.
  av_frame_copy_props(&output, session.mapped_frame.get());
  CursorSurfaceInputs inputs{.display = session.display,
                             .bgra_frames = session.bgra_frames.get(),
                             .cursor_frame = session.cursor_frame.get(),
                             .source = session.source_frame.get(),
                             .mapped = session.mapped_frame.get()};
  // cursor_surface picks the VPP input from the source and mapped frames; its error is returned
  // unchanged.
  auto input = cursor_surface(*session.gl, inputs, cursor);
  if (!input) return input.error();
  return session.vpp->convert(*input, surface_of(output), session.mapped_frame->width,
                              session.mapped_frame->height);
}

// Steps 15 and 16: submit and drain. Returns the status.
int submit_and_drain(VaapiSession& session, PacketSink sink, void* user, int64_t pts_us) {
  int submitted = avcodec_send_frame(session.encoder.get(), session.encoder_frame.get());
  // The encoder frame is unreferenced whatever the result, so it is empty for the next convert.
  av_frame_unref(session.encoder_frame.get());
  if (submitted < 0) {
    log_ffmpeg_error("encoder submit", submitted);
    // Returns 3 when the driver refused the injected parameters during this call; that also makes
    // every later encode_frame return 3.
    return session.rate.refused ? 3 : -7;
  }
  AVPacket* packet = session.packet.get();
  for (;;) {
    int received = avcodec_receive_packet(session.encoder.get(), packet);
    // EAGAIN means the encoder wants more input, so every ready packet has been delivered.
    if (received == AVERROR(EAGAIN)) return 0;
    if (received < 0) {
      log_ffmpeg_error("encoder receive", received);
      return session.rate.refused ? 3 : -8;
    }
    // Each packet carries the capture time of the frame just sent, not the packet's own pts.
    sink(packet->data, packet->size, (packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0, pts_us, user);
    av_packet_unref(packet);
  }
}

int32_t vaapi_encode_frame(CaptureSession* handle, PacketSink sink, void* user,
                           int32_t force_keyframe) {
  VaapiSession& session = session_of(handle);
  // A session whose parameters were refused stays refused: each call returns 3 without capturing.
  if (session.rate.refused) return 3;
  session.pacer->wait();

  int64_t pts_us = 0;
  {
    // The held frame lives only for this block. The wrapper has its own fd, so the frame is
    // released before filtering.
    HeldFrame frame(session.source);
    int captured = capture_next_frame(session.source, session.scanout, frame);
    if (captured != 0) return captured;
    pts_us = steady_microseconds();
    if (int wrapped = wrap_source(session, frame.desc(), pts_us); wrapped != 0) return wrapped;
  }

  // KEEP_REF makes the source take its own reference, so source_frame stays set and is
  // unreferenced explicitly on every path below.
  int added = av_buffersrc_add_frame_flags(session.filter.source, session.source_frame.get(),
                                           AV_BUFFERSRC_FLAG_KEEP_REF);
  if (added < 0) {
    log_ffmpeg_error("filter input", added);
    av_frame_unref(session.source_frame.get());
    return changed_or(session, -5);
  }
  int mapped = av_buffersink_get_frame(session.filter.sink, session.mapped_frame.get());
  if (mapped == AVERROR(EAGAIN)) {
    av_frame_unref(session.source_frame.get());
    return 1;
  }
  if (mapped < 0) {
    log_ffmpeg_error("filter output", mapped);
    av_frame_unref(session.source_frame.get());
    return changed_or(session, -6);
  }

  int converted = 0;
  {
    HeldCursor cursor(session.source);
    int queried = query_cursor(cursor);
    // The cursor stays held through the conversion, which may read its pixels.
    converted = queried < 0 ? queried : convert(session, cursor_info(cursor.image()));
  }
  // The source and mapped frames are kept until here because convert reads both.
  av_frame_unref(session.source_frame.get());
  av_frame_unref(session.mapped_frame.get());
  if (converted < 0) {
    log_ffmpeg_error("cursor composition", converted);
    av_frame_unref(session.encoder_frame.get());
    return changed_or(session, -6);
  }

  session.encoder_frame->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  std::optional<EndPictureInterposer> interposer;
  // The interposer lives until this function returns, after submit_and_drain, so the swapped entry
  // covers exactly this frame's send and receive.
  if (session.rate.pending && !session.rate.refused) interposer.emplace(session.rate);
  return submit_and_drain(session, sink, user, pts_us);
}

// Deleting runs ~VaapiSession's ordered teardown; a null handle deletes nothing.
void vaapi_close(CaptureSession* handle) { delete reinterpret_cast<VaapiSession*>(handle); }

}  // namespace
}  // namespace corvane

// The entries are positional and follow CaptureBackend's member order.
extern "C" const CaptureBackend vaapi_backend = {
    corvane::vaapi_open,         corvane::vaapi_get_size, corvane::vaapi_set_rate,
    corvane::vaapi_encode_frame, corvane::vaapi_close,
};
