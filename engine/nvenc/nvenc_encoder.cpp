/*
 * Sets up and drives FFmpeg's NVENC encoder for CUDA frames. open_nvenc_encoder finds the codec by
 * name, fills the context through configure_nvenc_context, which also sets the rate fields through
 * set_nvenc_rate, then applies nvenc_options in table order and opens the encoder. Any failing
 * step returns 6, and the context is freed on the way out. After opening, encode_nvenc_frame
 * submits one frame at a time and drains every ready packet to the sink. set_nvenc_rate alone
 * serves later bit-rate changes that nvenc_rate_change_allowed permits.
 */
#include "engine/nvenc/nvenc_encoder.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <climits>

#include "engine/engine_log.hpp"

namespace corvane {
namespace {

// A peer's bit rate must not overflow the encoder's int fields.
int saturated(int64_t value) { return static_cast<int>(std::min<int64_t>(value, INT_MAX)); }

}  // namespace

void set_nvenc_rate(AVCodecContext& context, int kbps) {
  // Widened before multiplying, so large kbps values cannot overflow int. For example 2000 kbps
  // gives bit_rate 2,000,000, with a peak rate and buffer of 5,000,000.
  context.bit_rate = int64_t{kbps} * 1000;
  context.rc_max_rate = int64_t{kbps} * 2500;
  // Only the buffer size is an int field, so it alone saturates: 900,000 kbps x 2500 =
  // 2,250,000,000 exceeds INT_MAX and becomes INT_MAX.
  context.rc_buffer_size = saturated(int64_t{kbps} * 2500);
}

void configure_nvenc_context(AVCodecContext& context, const NvencSettings& settings,
                             AVBufferRef* frames) {
  context.width = settings.width;
  context.height = settings.height;
  context.pix_fmt = AV_PIX_FMT_CUDA;
  context.sw_pix_fmt = AV_PIX_FMT_RGB0;
  // The context takes its own reference to the pool, so freeing the context drops only that one
  // and the CudaInterop keeps its own.
  if (frames) context.hw_frames_ctx = av_buffer_ref(frames);
  // Microsecond time base, so the steady-clock microsecond pts passed to encode_nvenc_frame need
  // no rescaling.
  context.time_base = AVRational{1, 1000000};
  context.framerate = AVRational{settings.fps, 1};
  set_nvenc_rate(context, settings.kbps);
  context.max_b_frames = 0;
  context.gop_size = settings.gop;
  context.color_primaries = AVCOL_PRI_SMPTE170M;
  context.color_trc = AVCOL_TRC_SMPTE170M;
  context.colorspace = AVCOL_SPC_SMPTE170M;
  context.color_range = AVCOL_RANGE_MPEG;
}

bool set_nvenc_options(AVCodecContext& context, const std::string& encoder) {
  for (const NvencOption& option : nvenc_options) {
    // The first refused option stops the loop, so options later in the table stay unset.
    int error = av_opt_set(context.priv_data, option.name, option.value, 0);
    if (error < 0) {
      log_ffmpeg_error(encoder + " option " + option.name, error);
      return false;
    }
  }
  return true;
}

bool nvenc_rate_change_allowed(int current_fps, int fps, int kbps) {
  // For example with 30 fps running, (30, 4000) is allowed, while (60, 4000) and (30, 0) are not.
  return kbps > 0 && fps == current_fps;
}

std::expected<CodecContextPtr, int> open_nvenc_encoder(const std::string& encoder,
                                                       const NvencSettings& settings,
                                                       AVBufferRef* frames) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder.c_str());
  if (!codec) {
    engine_log(engine_normal, EngineTag::kms_nvenc, encoder + " encoder not available");
    return std::unexpected(6);
  }
  // Owned at once, so each failure return below frees the context.
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return std::unexpected(6);
  configure_nvenc_context(*context, settings, frames);
  if (!set_nvenc_options(*context, encoder)) return std::unexpected(6);
  int error = avcodec_open2(context.get(), codec, nullptr);
  if (error < 0) {
    log_ffmpeg_error(encoder + " open", error);
    return std::unexpected(6);
  }
  return context;
}

int32_t encode_nvenc_frame(AVCodecContext& encoder, AVFrame& frame, AVPacket& packet,
                           int64_t pts_us, bool force_keyframe, PacketSink sink, void* user) {
  frame.pts = pts_us;
  frame.pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int error = avcodec_send_frame(&encoder, &frame);
  // Unreferenced whether or not submission succeeded, so the pool buffer is returned and the frame
  // can be reused for the next grab.
  av_frame_unref(&frame);
  if (error < 0) {
    log_ffmpeg_error("encoder submit", error);
    return -7;
  }
  for (;;) {
    error = avcodec_receive_packet(&encoder, &packet);
    // EAGAIN means no more packets for now, which ends a normal frame. Any other negative result,
    // including end of stream, gives -8.
    if (error == AVERROR(EAGAIN)) return 0;
    if (error < 0) {
      log_ffmpeg_error("encoder receive", error);
      return -8;
    }
    // The packet is unreferenced right after the sink returns, so a sink must copy any bytes it
    // keeps.
    sink(packet.data, packet.size, (packet.flags & AV_PKT_FLAG_KEY) ? 1 : 0, pts_us, user);
    av_packet_unref(&packet);
  }
}

}  // namespace corvane
