#pragma once
// The CPU half of the software backend: one conversion of the scan-out
// straight into the encoder's picture (libswscale, BT.601 limited range,
// YUV 4:2:0), the cursor drawn over its own rectangle, and libx264 or
// libx265 set for low latency (no B-frames, no look-ahead, one packet per
// frame, key frames on demand with their parameter sets).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/engine.h"
#include "engine/software/cursor_image.hpp"
#include "engine/software/frame_mapping.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace corvane {

enum class SoftwareCodec { h264, hevc };

// The codec an asked-for encoder name stands for: an empty name, "libx264"
// or any "h264_..." name is H.264; "libx265" or any "hevc_..." name is
// HEVC; anything else has no software encoder.
std::optional<SoftwareCodec> software_codec_for(std::string_view encoder_name);

// "libx264" or "libx265".
const char* software_encoder_name(SoftwareCodec codec);

// The packed RGB layout of a DRM fourcc that the conversion reads, or
// nothing: XR24, AR24, XB24 and AB24 (alpha is ignored).
std::optional<AVPixelFormat> software_source_format(uint32_t fourcc);

// The encoder settings that decide speed, spelled as the ffmpeg program
// takes them, so that a benchmark can run the program with the same ones.
inline constexpr const char* software_preset = "ultrafast";
inline constexpr const char* software_tune = "zerolatency";
inline constexpr const char* software_x264_params = "log=0:scenecut=0";
inline constexpr const char* software_x265_params = "log-level=error:scenecut=0:open-gop=0";
inline constexpr const char* software_scale_flags = "bilinear";

struct SoftwareEncoderSettings {
  SoftwareCodec codec = SoftwareCodec::h264;
  AVPixelFormat source_format = AV_PIX_FMT_BGR0;
  int width = 0;
  int height = 0;
  int fps = 30;
  int kbps = 2000;
  int gop = 30;
};

class SoftwareEncoder {
 public:
  // The encoder and the conversion for pictures of this size and format.
  // On failure the reason is logged and the open result is returned: 6 the
  // encoder is missing or would not open, 7 anything else.
  static std::expected<std::unique_ptr<SoftwareEncoder>, int> open(
      const SoftwareEncoderSettings& settings);

  ~SoftwareEncoder();
  SoftwareEncoder(const SoftwareEncoder&) = delete;
  SoftwareEncoder& operator=(const SoftwareEncoder&) = delete;

  // Converts picture (of the opened size) into the encoder's frame, draws
  // the cursor, submits it (an IDR with its parameter sets when keyframe)
  // and hands every packet to sink with pts_us. Returns 0, -6 (conversion
  // failed), -7 (submit failed) or -8 (receive failed), the failure logged.
  int encode(const PackedPicture& picture, const CursorImage* cursor, bool keyframe, int64_t pts_us,
             PacketSink sink, void* user);

  // Applies a new bit rate to the running encoder from the next frame;
  // false when this encoder cannot change it in place.
  bool set_bit_rate(int kbps);

 private:
  struct Parts;
  explicit SoftwareEncoder(std::unique_ptr<Parts> parts);
  int convert(const PackedPicture& picture, const CursorImage* cursor);
  int drain(int64_t pts_us, PacketSink sink, void* user);

  std::unique_ptr<Parts> parts_;
};

}  // namespace corvane
