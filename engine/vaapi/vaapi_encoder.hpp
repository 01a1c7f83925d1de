#pragma once
// FFmpeg's VA-API encoder set for low latency, on the low-power entry point
// when the driver has one.
#include <expected>
#include <string>

#include "engine/vaapi/ffmpeg_owners.hpp"

namespace corvane {

struct VaapiEncoderSettings {
  std::string name;  // "h264_vaapi" or "hevc_vaapi"
  int width = 0;
  int height = 0;
  int fps = 30;
  int kbps = 2000;
  int gop = 30;
  AVBufferRef* nv12_frames = nullptr;  // the encoder's input pool
};

// Opens the encoder with low_power "1", then "0" in a fresh context. On
// failure the reason is logged under KMSVAAPI and the open result 6 is
// returned.
std::expected<CodecContextPtr, int> open_vaapi_encoder(const VaapiEncoderSettings& settings);

}  // namespace corvane
