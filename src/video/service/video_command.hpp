#pragma once
// What the video service asks of the writer thread, which owns the capture
// pipeline. Each command that expects an answer carries the sending end of
// a one-shot reply channel that the video service created for it; a
// command that is never handled drops that end, and the wait sees it go.
#include <cstdint>
#include <string>

#include "error.hpp"
#include "system/channel.hpp"
#include "video/kms/video_request.hpp"
#include "wire/kvm_event.hpp"

namespace corvane {

// What a configure started: the video service names the encoder in its log
// line, and only the writer knows which one opened.
struct ConfiguredStream {
  // The target bit rate (the default one when the KVM asked for none).
  uint32_t kbps = 0;
  std::string encoder;
};

struct ConfigureVideo {
  VideoRequest request;
  Sender<Result<ConfiguredStream>> reply;
};

struct RetargetVideo {
  VideoConfig config;
  // true when the stream starts anew.
  Sender<Result<bool>> reply;
};

struct StopVideo {
  uint8_t layout = 0;
  uint8_t codec = 0;
  uint8_t reason = 0;
  Sender<Result<>> reply;
};

struct RequestKeyframe {};

// Stop reasons the KVM is given.
inline constexpr uint8_t stop_reason_stopped = 0;
inline constexpr uint8_t stop_reason_display_inactive = 1;

}  // namespace corvane
