// software_backend: the CaptureBackend that encodes on the CPU. It reads
// the scan-out through a read-only mapping of the grabbed buffer, so it
// serves any linear buffer in a packed 32-bit RGB format, whatever GPU
// (or none) drives the display.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "engine/capture_source.hpp"
#include "engine/engine.h"
#include "engine/engine_log.hpp"
#include "engine/frame_pacer.hpp"
#include "engine/next_frame.hpp"
#include "engine/software/change_detector.hpp"
#include "engine/software/cursor_image.hpp"
#include "engine/software/frame_mapping.hpp"
#include "engine/software/software_encoder.hpp"

namespace corvane {
namespace {

// A CPU encoder spends its time where the desktop needs it; the KVM's
// viewer gains little above this rate.
constexpr int max_software_fps = 30;

constexpr uint64_t modifier_linear = 0;
constexpr uint64_t modifier_none = 0x00ffffffffffffffull;

struct SoftwareSession {
  // Declared first so that the capture context is closed last.
  CaptureSource source;
  ScanoutState scanout;
  int fps = 0;  // as paced and encoded: at most max_software_fps
  std::unique_ptr<SoftwareEncoder> encoder;
  std::optional<FramePacer> pacer;
  MappingCache mappings;
  ChangeDetector changes;
  int frames_skipped = 0;  // unchanged frames since the last encoded one
};

SoftwareSession& session_of(CaptureSession* handle) {
  return *reinterpret_cast<SoftwareSession*>(handle);
}

int paced_fps(int fps) { return std::min(fps, max_software_fps); }

bool is_linear(uint64_t modifier) {
  return modifier == modifier_linear || modifier == modifier_none;
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

void log_software(std::string_view message) {
  engine_log(engine_normal, EngineTag::kms_software, message);
}

std::string library_text(const char* text, const char* otherwise) {
  return text ? text : otherwise;
}

// Checks the first frame and builds the encoder for it. Returns the open
// result; the frame stays held by the caller.
int build(SoftwareSession& session, const FrameDesc& frame, std::string_view encoder_name, int kbps,
          int gop) {
  std::optional<AVPixelFormat> format = software_source_format(frame.fourcc);
  if (!format) {
    log_software("scanout format " + std::to_string(frame.fourcc) + " has no software mapping");
    return 5;
  }
  if (!is_linear(frame.modifier)) {
    log_software("scanout modifier " + hex(frame.modifier) + " is not linear");
    return 5;
  }
  std::optional<SoftwareCodec> codec = software_codec_for(encoder_name);
  if (!codec) {
    log_software(std::string(encoder_name) + " encoder not available");
    return 6;
  }
  std::optional<uint64_t> size = dma_buf_size(frame.fd);
  if (!size) {
    engine_log(engine_normal, EngineTag::kms, "dma-buf size query failed");
    return 7;
  }
  // Map now to prove that the layout fits the buffer before building on it.
  auto mapping = session.mappings.mapping_for(frame.fd);
  if (!mapping) {
    log_software(mapping.error());
    return 7;
  }
  if (auto picture = (*mapping)->packed_picture(frame); !picture) {
    log_software(picture.error());
    return 7;
  }
  session.scanout = ScanoutState{frame.width, frame.height, frame.fourcc, frame.modifier, *size};

  SoftwareEncoderSettings settings{.codec = *codec,
                                   .source_format = *format,
                                   .width = static_cast<int>(frame.width),
                                   .height = static_cast<int>(frame.height),
                                   .fps = session.fps,
                                   .kbps = kbps,
                                   .gop = gop};
  auto encoder = SoftwareEncoder::open(settings);
  if (!encoder) return encoder.error();
  session.encoder = std::move(*encoder);

  const CaptureLibrary& library = *session.source.library();
  engine_log(
      engine_detail, EngineTag::kms_software,
      "scanwell capture on " +
          library_text(library.scanwell_gpu_driver(session.source.context()), "?") + " via " +
          library_text(library.scanwell_render_node(session.source.context()), "no render node") +
          ", " + software_encoder_name(*codec) + " " + std::to_string(frame.width) + "x" +
          std::to_string(frame.height) + " at " + std::to_string(session.fps) + " fps");
  return 0;
}

CaptureSession* software_open(const char* device, int32_t connector_id, const char* encoder,
                              int32_t fps, int32_t kbps, int32_t gop, int32_t* result) {
  *result = 7;
  if (fps <= 0 || kbps <= 0 || gop <= 0) {
    log_software("frame rate, bit rate and key-frame interval must be positive");
    return nullptr;
  }
  auto session = std::make_unique<SoftwareSession>();
  session->fps = paced_fps(fps);
  HeldFrame first(session->source);
  int opened =
      open_capture(session->source, device, static_cast<uint32_t>(connector_id), first.fresh());
  if (opened != 0) {
    *result = opened;
    return nullptr;
  }
  first.hold();
  *result = build(*session, first.desc(), encoder ? encoder : "", kbps, gop);
  if (*result != 0) return nullptr;
  first.release();
  session->pacer.emplace(session->fps);
  return reinterpret_cast<CaptureSession*>(session.release());
}

int32_t software_get_size(CaptureSession* handle, int32_t* width, int32_t* height) {
  SoftwareSession& session = session_of(handle);
  *width = static_cast<int32_t>(session.scanout.width);
  *height = static_cast<int32_t>(session.scanout.height);
  return 0;
}

// The bit rate changes in place (libx264 only); the frame rate, as paced,
// must stay what it is.
int32_t software_set_rate(CaptureSession* handle, int32_t fps, int32_t kbps) {
  SoftwareSession& session = session_of(handle);
  if (fps <= 0 || kbps <= 0 || paced_fps(fps) != session.fps) return -1;
  return session.encoder->set_bit_rate(kbps) ? 0 : -1;
}

int64_t steady_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Statuses: 0, 2, -1 as every backend; -2 the frame could not be mapped or
// does not fit its buffer; -6 cursor query or conversion failed; -7 encoder
// submit; -8 encoder receive.
int32_t software_encode_frame(CaptureSession* handle, PacketSink sink, void* user,
                              int32_t force_keyframe) {
  SoftwareSession& session = session_of(handle);
  session.pacer->wait();

  HeldFrame frame(session.source);
  int captured = capture_next_frame(session.source, session.scanout, frame);
  if (captured != 0) return captured;
  int64_t pts_us = steady_microseconds();
  if (!is_linear(session.scanout.modifier)) {
    engine_log(engine_detail, EngineTag::kms_software,
               "scanout modifier changed to " + hex(session.scanout.modifier));
    return 2;
  }

  auto mapping = session.mappings.mapping_for(frame.desc().fd);
  if (!mapping) {
    log_software(mapping.error());
    return -2;
  }
  auto picture = (*mapping)->packed_picture(frame.desc());
  if (!picture) {
    log_software(picture.error());
    return -2;
  }
  ReadAccess reading(frame.desc().fd);

  HeldCursor cursor(session.source);
  int queried = query_cursor(cursor);
  if (queried < 0) {
    log_ffmpeg_error("cursor composition", queried);
    return -6;
  }

  // A still screen is not converted or encoded, except for one frame a
  // second that keeps the stream alive and repairs anything the sampled
  // comparison could have missed.
  bool changed = session.changes.changed(*picture, signature_of(cursor.image()));
  bool keep_alive = session.frames_skipped + 1 >= session.fps;
  if (!changed && !keep_alive && force_keyframe == 0) {
    ++session.frames_skipped;
    return 0;
  }
  session.frames_skipped = 0;
  return session.encoder->encode(*picture, cursor.image(), force_keyframe != 0, pts_us, sink, user);
}

void software_close(CaptureSession* handle) { delete reinterpret_cast<SoftwareSession*>(handle); }

}  // namespace
}  // namespace corvane

extern "C" const CaptureBackend software_backend = {
    corvane::software_open,         corvane::software_get_size, corvane::software_set_rate,
    corvane::software_encode_frame, corvane::software_close,
};
