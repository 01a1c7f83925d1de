#pragma once
// Offers video to the KVM and waits for its first configuration.
#include <chrono>
#include <optional>
#include <string>

#include "video/service/video_context.hpp"

namespace corvane {

inline constexpr std::chrono::seconds registration_answer_limit{15};

// The KVM's first video configuration; none when the session ends first.
// A KVM that does not answer within the limit is reported once, and video
// starts whenever its configuration comes after all.
std::optional<VideoConfig> offer_video(VideoContext& video, const std::string& device_path);

// HEVC is offered only when CORVANE_KMS_HEVC is exactly "1" and a probe
// session opens with it.
bool hevc_available(const VideoEnvironment& environment, const std::string& device_path,
                    bool nvidia);

}  // namespace corvane
