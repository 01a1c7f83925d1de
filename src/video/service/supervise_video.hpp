#pragma once
// Follows the stream while it runs: the KVM's settings and configurations,
// its key-frame requests, the capture display's size and presence, and the
// pipeline's own failures.
#include <chrono>

#include "error.hpp"
#include "video/service/video_context.hpp"

namespace corvane {

// 120 iterations a second; only the display check, once a second, touches
// sysfs and the capture library.
inline constexpr std::chrono::nanoseconds supervision_period{8333333};
inline constexpr std::chrono::seconds display_check_interval{1};

// Returns with the error that ends the stream, or when the session ends
// (left in video.waits).
Result<> supervise_video(VideoContext& video);

}  // namespace corvane
