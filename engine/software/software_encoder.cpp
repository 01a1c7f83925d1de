/*
 * Wraps libx264 or libx265 behind a small encoder that takes packed RGB scan-outs. open builds
 * everything once: a codec context set for constant rate, no B-frames, low delay and BT.601
 * limited-range tags, plus a reusable YUV 4:2:0 picture, a packet, a libswscale context and an
 * empty source frame. Each encode call runs convert, which wraps the caller's mapping as a
 * borrowed read-only buffer, scales it into the reused picture and blends the cursor. encode then
 * submits the picture and calls drain, which passes every ready packet to the sink. Parts owns all
 * the FFmpeg objects and frees them through the deleters below.
 */
#include "engine/software/software_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <string>

#include "engine/engine_log.hpp"
#include "engine/software/cursor_blend.hpp"

namespace corvane {
namespace {

// Each deleter hands the address of its own copy of the pointer to the FFmpeg free call, so only
// that copy is nulled.
struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScaleFree {
  void operator()(SwsContext* scale) const { sws_freeContext(scale); }
};
struct DictionaryFree {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

void log_software(std::string_view message) {
  engine_log(engine_normal, EngineTag::kms_software, message);
}

// Builds the private options that avcodec_open2 reads; the dictionary starts null and av_dict_set
// allocates it on the first entry.
std::unique_ptr<AVDictionary, DictionaryFree> encoder_options(SoftwareCodec codec) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", software_preset, 0);
  av_dict_set(&options, "tune", software_tune, 0);
  // A requested intra picture must be an IDR with its parameter sets in
  // front: the KVM's decoder may be joining the stream right there.
  av_dict_set(&options, "forced-idr", "1", 0);
  // Any codec other than h264 takes the x265 branch, so every non-H.264 value gets the x265
  // parameter string.
  if (codec == SoftwareCodec::h264) {
    av_dict_set(&options, "x264-params", software_x264_params, 0);
  } else {
    av_dict_set(&options, "x265-params", software_x265_params, 0);
  }
  return std::unique_ptr<AVDictionary, DictionaryFree>(options);
}

// Example: kbps 2000 gives bits 2,000,000 for the average, the ceiling and the buffer; widening to
// int64_t keeps kbps * 1000 from overflowing int.
void set_rates(AVCodecContext& context, int kbps) {
  // Constant bit rate with a one-second buffer, like a hardware encoder in
  // CBR mode.
  int64_t bits = int64_t{kbps} * 1000;
  context.bit_rate = bits;
  context.rc_max_rate = bits;
  // rc_buffer_size is an int, so only the buffer is capped at INT32_MAX; bit_rate and rc_max_rate
  // keep the full 64-bit value.
  context.rc_buffer_size = static_cast<int>(std::min<int64_t>(bits, INT32_MAX));
}

// The conversion runs in slices on every core (threads 0), as the ffmpeg
// program's own scaler does: it lies between the grab and the encoder, so
// its time is latency.
SwsContext* scale_context(const SoftwareEncoderSettings& settings) {
  // Source and destination have the same size, so the scaler only changes pixel format; options go
  // on a bare context and sws_init_context then applies them.
  SwsContext* scale = sws_alloc_context();
  if (!scale) return nullptr;
  av_opt_set_int(scale, "srcw", settings.width, 0);
  av_opt_set_int(scale, "srch", settings.height, 0);
  av_opt_set_int(scale, "src_format", settings.source_format, 0);
  av_opt_set_int(scale, "dstw", settings.width, 0);
  av_opt_set_int(scale, "dsth", settings.height, 0);
  av_opt_set_int(scale, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(scale, "sws_flags", SWS_BILINEAR, 0);
  av_opt_set_int(scale, "threads", 0, 0);
  // The half-built context is freed here because the caller only takes ownership of a successful
  // result.
  if (sws_init_context(scale, nullptr, nullptr) < 0) {
    sws_freeContext(scale);
    return nullptr;
  }
  // Full-range RGB in, BT.601 limited range out, as the stream says.
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  // Arguments are the inverse table with source range 1 (full), the table with destination range 0
  // (limited), brightness 0, and contrast and saturation 1 << 16, which is 1.0 in 16.16 fixed
  // point.
  sws_setColorspaceDetails(scale, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
  return scale;
}

// The mapping belongs to the caller; the frame only borrows it.
void keep_mapping(void*, uint8_t*) {}

}  // namespace

// Members are destroyed in reverse order, so source and scale go before packet, frame and context.
struct SoftwareEncoder::Parts {
  SoftwareCodec codec = SoftwareCodec::h264;
  std::unique_ptr<AVCodecContext, CodecContextFree> context;
  std::unique_ptr<AVFrame, FrameFree> frame;
  std::unique_ptr<AVPacket, PacketFree> packet;
  std::unique_ptr<SwsContext, ScaleFree> scale;
  std::unique_ptr<AVFrame, FrameFree> source;  // the mapped scan-out, borrowed per frame
  // Copied from the settings at open and stamped onto source on every convert.
  AVPixelFormat source_format = AV_PIX_FMT_NONE;
};

// Example: "h264_x" and "" give h264, "hevc_x" gives hevc, and "libvpx" gives nothing.
std::optional<SoftwareCodec> software_codec_for(std::string_view name) {
  if (name.empty() || name == "libx264" || name.starts_with("h264_")) return SoftwareCodec::h264;
  if (name == "libx265" || name.starts_with("hevc_")) return SoftwareCodec::hevc;
  return std::nullopt;
}

const char* software_encoder_name(SoftwareCodec codec) {
  return codec == SoftwareCodec::h264 ? "libx264" : "libx265";
}

// Matches exact fourcc values only; each DRM layout is paired with the FFmpeg packed format of the
// same byte order in memory.
std::optional<AVPixelFormat> software_source_format(uint32_t fourcc) {
  switch (fourcc) {
    case 0x34325258:  // XR24
      return AV_PIX_FMT_BGR0;
    case 0x34325241:  // AR24
      return AV_PIX_FMT_BGRA;
    case 0x34324258:  // XB24
      return AV_PIX_FMT_RGB0;
    case 0x34324241:  // AB24
      return AV_PIX_FMT_RGBA;
    default:
      return std::nullopt;
  }
}

// Each early return drops parts, so the deleters free whatever was already made before the
// failure.
std::expected<std::unique_ptr<SoftwareEncoder>, int> SoftwareEncoder::open(
    const SoftwareEncoderSettings& settings) {
  const char* name = software_encoder_name(settings.codec);
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) {
    log_software(std::string(name) + " encoder not available");
    return std::unexpected(6);
  }

  auto parts = std::make_unique<Parts>();
  parts->codec = settings.codec;
  parts->context.reset(avcodec_alloc_context3(codec));
  if (!parts->context) return std::unexpected(7);
  AVCodecContext& context = *parts->context;
  context.width = settings.width;
  context.height = settings.height;
  context.pix_fmt = AV_PIX_FMT_YUV420P;
  // A microsecond time base lets the caller's pts_us go into frame.pts unchanged.
  context.time_base = AVRational{1, 1'000'000};
  context.framerate = AVRational{settings.fps, 1};
  set_rates(context, settings.kbps);
  // A key frame every gop frames, for example every second with gop 30 at 30 fps; keyint_min is
  // given the same value.
  context.gop_size = settings.gop;
  context.keyint_min = settings.gop;
  // No B-frames and the low-delay flag keep packets in submit order, with no reordering delay.
  context.max_b_frames = 0;
  context.flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Tags the stream with the same BT.601 limited range that scale_context writes.
  context.color_primaries = AVCOL_PRI_SMPTE170M;
  context.color_trc = AVCOL_TRC_SMPTE170M;
  context.colorspace = AVCOL_SPC_SMPTE170M;
  context.color_range = AVCOL_RANGE_MPEG;

  // avcodec_open2 replaces the raw dictionary with the entries it did not use, so it is released
  // for the call and taken back afterwards, which frees the leftovers on both paths.
  auto options = encoder_options(settings.codec);
  AVDictionary* unused = options.release();
  int opened = avcodec_open2(&context, codec, &unused);
  options.reset(unused);
  if (opened < 0) {
    log_software(std::string(name) + " open failed: " + std::to_string(opened));
    return std::unexpected(6);
  }

  // The picture and its buffers are allocated once and reused for every frame; alignment 0 lets
  // FFmpeg choose it.
  parts->frame.reset(av_frame_alloc());
  parts->packet.reset(av_packet_alloc());
  if (!parts->frame || !parts->packet) return std::unexpected(7);
  parts->frame->format = AV_PIX_FMT_YUV420P;
  parts->frame->width = settings.width;
  parts->frame->height = settings.height;
  parts->frame->color_range = AVCOL_RANGE_MPEG;
  parts->frame->colorspace = AVCOL_SPC_SMPTE170M;
  int allocated = av_frame_get_buffer(parts->frame.get(), 0);
  if (allocated < 0) {
    log_ffmpeg_error("encoder picture allocation", allocated);
    return std::unexpected(7);
  }

  parts->scale.reset(scale_context(settings));
  parts->source.reset(av_frame_alloc());
  parts->source_format = settings.source_format;
  if (!parts->scale || !parts->source) {
    log_software("colour conversion set-up failed");
    return std::unexpected(7);
  }

  return std::unique_ptr<SoftwareEncoder>(new SoftwareEncoder(std::move(parts)));
}

SoftwareEncoder::SoftwareEncoder(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

SoftwareEncoder::~SoftwareEncoder() = default;

// Returns 0, or -6 after logging.
int SoftwareEncoder::convert(const PackedPicture& picture, const CursorImage* cursor) {
  AVFrame& frame = *parts_->frame;
  // The encoder copies the picture while it is submitted, so the buffer is
  // ours again here and this does not copy.
  int writable = av_frame_make_writable(&frame);
  if (writable < 0) {
    log_ffmpeg_error("encoder picture", writable);
    return -6;
  }
  // A reference-counted view of the mapping, so that the scaler takes a
  // reference instead of a copy.
  AVFrame& source = *parts_->source;
  // Example: a 1920-wide 32-bit picture has pitch 7680, so 1080 rows span 8,294,400 bytes.
  size_t bytes = picture.pitch * picture.height;
  // keep_mapping as the free callback means dropping the last reference leaves the mapping alone,
  // and the read-only flag stops FFmpeg writing through it.
  source.buf[0] = av_buffer_create(const_cast<uint8_t*>(picture.first_row), bytes, keep_mapping,
                                   nullptr, AV_BUFFER_FLAG_READONLY);
  if (!source.buf[0]) {
    log_ffmpeg_error("colour conversion", AVERROR(ENOMEM));
    return -6;
  }
  // These fields are refilled on every call because av_frame_unref below resets source to its
  // defaults.
  source.data[0] = const_cast<uint8_t*>(picture.first_row);
  source.linesize[0] = static_cast<int>(picture.pitch);
  source.format = parts_->source_format;
  source.width = static_cast<int>(picture.width);
  source.height = static_cast<int>(picture.height);
  // Scales straight into the encoder's picture; source is unreffed whether or not scaling worked,
  // so no reference to the mapping outlives the call.
  int scaled = sws_scale_frame(parts_->scale.get(), &frame, &source);
  av_frame_unref(&source);
  if (scaled < 0) {
    log_ffmpeg_error("colour conversion", scaled);
    return -6;
  }
  // The cursor is blended after conversion, into the YUV planes; a null cursor leaves the picture
  // unchanged.
  if (cursor) {
    blend_cursor(YuvPlanes{frame.data[0], frame.data[1], frame.data[2], frame.linesize[0],
                           frame.linesize[1], frame.linesize[2], frame.width, frame.height},
                 *cursor);
  }
  return 0;
}

int SoftwareEncoder::encode(const PackedPicture& picture, const CursorImage* cursor, bool keyframe,
                            int64_t pts_us, PacketSink sink, void* user) {
  int converted = convert(picture, cursor);
  if (converted != 0) return converted;
  AVFrame& frame = *parts_->frame;
  // AV_PICTURE_TYPE_I asks for an intra picture, which the forced-idr option turns into an IDR,
  // and NONE leaves the choice to the encoder; it is set on every call because frame is reused.
  frame.pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  frame.pts = pts_us;
  int submitted = avcodec_send_frame(parts_->context.get(), &frame);
  if (submitted < 0) {
    log_ffmpeg_error("encoder submit", submitted);
    return -7;
  }
  return drain(pts_us, sink, user);
}

// Loops until EAGAIN, which returns 0; any other negative result, including end of stream, gives
// -8. Packet data is valid only inside sink because it is unreffed straight after, and every
// packet carries the pts of the frame just sent, not packet->pts.
int SoftwareEncoder::drain(int64_t pts_us, PacketSink sink, void* user) {
  AVPacket* packet = parts_->packet.get();
  for (;;) {
    int received = avcodec_receive_packet(parts_->context.get(), packet);
    if (received == AVERROR(EAGAIN)) return 0;
    if (received < 0) {
      log_ffmpeg_error("encoder receive", received);
      return -8;
    }
    sink(packet->data, packet->size, (packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0, pts_us, user);
    av_packet_unref(packet);
  }
}

bool SoftwareEncoder::set_bit_rate(int kbps) {
  // libx264's wrapper compares the context's rates with its own before
  // every frame and reconfigures x264 when they differ; libx265's does not.
  if (parts_->codec != SoftwareCodec::h264) return false;
  set_rates(*parts_->context, kbps);
  return true;
}

}  // namespace corvane
