#pragma once
// Until the capture display is there and capture works on some DRM device:
// checked every 2 seconds, serving the session meanwhile.
#include <chrono>
#include <optional>
#include <string>

#include "video/service/video_context.hpp"

namespace corvane {

inline constexpr std::chrono::seconds capture_retry_interval{2};

// The device path, or none when the session ends first.
std::optional<std::string> await_capture(VideoContext& video);

}  // namespace corvane
