#pragma once
// FFmpeg's NVENC encoder ("h264_nvenc" or "hevc_nvenc") fed with CUDA
// frames: its settings for the lowest latency, its rate fields, and the
// rule for changing the bit rate of a running encoder.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace corvane {

struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;

struct NvencSettings {
  int width = 0;
  int height = 0;
  int fps = 0;
  int kbps = 0;
  int gop = 0;
};

// The encoder's private options, in the order they are set. Every
// requested intra picture becomes an IDR ("forced-idr"), so a key-frame
// request yields a key frame.
struct NvencOption {
  const char* name;
  const char* value;
};
inline constexpr NvencOption nvenc_options[] = {
    {"preset", "p1"}, {"tune", "ull"}, {"zerolatency", "1"},
    {"delay", "0"},   {"rc", "vbr"},   {"forced-idr", "1"},
};

// bit_rate kbps x 1000, rc_max_rate and rc_buffer_size kbps x 2500; the
// buffer size saturates at what an int holds.
void set_nvenc_rate(AVCodecContext& context, int kbps);

// Fills a fresh context of the encoder: size, CUDA frames of RGB0 from
// frames, time base in microseconds, the rates, no B-frames, BT.601
// limited-range colour. Without frames (null) the encoder cannot open.
void configure_nvenc_context(AVCodecContext& context, const NvencSettings& settings,
                             AVBufferRef* frames);

// Sets nvenc_options on the context's private data. A refused option is
// logged under KMS as encoder + " option " + name + " failed: ..." and
// gives false.
bool set_nvenc_options(AVCodecContext& context, const std::string& encoder);

// The running encoder takes a new bit rate at the same frame rate only.
bool nvenc_rate_change_allowed(int current_fps, int fps, int kbps);

// Finds, configures and opens the encoder; the open result 6 on any
// failure, after its line: encoder + " encoder not available" under
// KMSNVENC, or the FFmpeg error line of the option or of encoder + " open".
std::expected<CodecContextPtr, int> open_nvenc_encoder(const std::string& encoder,
                                                       const NvencSettings& settings,
                                                       AVBufferRef* frames);

// Submits frame (unreferenced afterwards) with pts_us, as an intra picture
// when force_keyframe, and hands every packet the encoder has ready to
// sink, in its order, with the same pts_us. 0, -7 when the encoder refuses
// the frame ("encoder submit"), -8 when it fails to give packets ("encoder
// receive"), each after its FFmpeg error line.
int32_t encode_nvenc_frame(AVCodecContext& encoder, AVFrame& frame, AVPacket& packet,
                           int64_t pts_us, bool force_keyframe, PacketSink sink, void* user);

}  // namespace corvane
