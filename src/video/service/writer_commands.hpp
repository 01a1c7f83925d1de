#pragma once
// The video service's commands to the writer thread, each with its reply
// limit, and the registration it sends as a service state.
#include <chrono>
#include <cstdint>

#include "error.hpp"
#include "video/display/drm.hpp"
#include "video/service/video_command.hpp"
#include "video/service/video_context.hpp"

namespace corvane {

// How long the writer may take to answer: a configure or retarget may
// wait out the pipeline's open window; a stop only closes and sends.
inline constexpr std::chrono::seconds configure_reply_limit{15};
inline constexpr std::chrono::seconds retarget_reply_limit{15};
inline constexpr std::chrono::seconds stop_reply_limit{5};

// The largest stream on offer.
inline constexpr uint32_t offered_width = 3840;
inline constexpr uint32_t offered_height = 2160;
inline constexpr uint32_t offered_fps = 120;

// Streams display with the last configuration.
Result<ConfiguredStream> configure_capture(VideoContext& video, const Display& display);
// true when the stream started anew.
Result<bool> retarget_capture(VideoContext& video, const VideoConfig& config);
// Stops the stream, naming the configuration's layout and codec.
Result<> stop_capture(VideoContext& video, const VideoConfig& config, uint8_t reason);
void request_capture_keyframe(VideoContext& video);

void send_video_offer(VideoContext& video, bool hevc);
void send_video_withdrawn(VideoContext& video);

}  // namespace corvane
