#pragma once
// Starts the stream the KVM configured: the capture display selected and
// laid out, the writer told to configure it.
#include <chrono>
#include <optional>

#include "error.hpp"
#include "video/service/video_context.hpp"

namespace corvane {

// How long the desktop gets to adopt the size the KVM asked for, when the
// KVM sets the display mode.
inline constexpr std::chrono::seconds reselection_window{10};

// An error ends the stream (pause_or_stop); the session's end is left in
// video.waits.
Result<> start_video(VideoContext& video, VideoConfig config);

// While config has video disabled: the stream is stopped (reason 0) and the
// next configuration awaited. The enabled one, or none when the session
// ends first.
std::optional<VideoConfig> enabled_configuration(VideoContext& video, VideoConfig config);

// The KVM asked for another size or layout: reselect at the next check,
// laying the desktop out again.
void reselect_for_kvm(VideoContext& video);

// Selects the capture display for the last configuration, laying the
// desktop out when the KVM's configuration changed. None when the session
// ended.
Result<std::optional<Display>> select_capture(VideoContext& video);

// Configures the writer for display and remembers its size.
Result<ConfiguredStream> configure_selected(VideoContext& video, const Display& display);

}  // namespace corvane
