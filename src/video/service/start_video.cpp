/*
 * Takes the KVM's video configuration through to a running stream. While the configuration has
 * video disabled, it stops the stream and waits for the next one. Once video is enabled, it
 * records the configuration and marks a KVM-driven reselection. It then selects and lays out the
 * capture display and has the writer configure it, logging each phase and a summary line. All
 * shared state lives in video.state. The configuration must be stored there before select_capture
 * and configure_capture run, because both read it back from there rather than taking it as an
 * argument.
 */
#include "video/service/start_video.hpp"

#include <string>

#include "log.hpp"
#include "video/display/display_layout.hpp"
#include "video/service/phase_line.hpp"
#include "video/service/writer_commands.hpp"

namespace corvane {
namespace {

// Key-frame requests while video is off have nothing to key.
std::optional<VideoConfig> next_configuration(VideoContext& video) {
  // Runs until the session ends. A one-hour wait that times out only re-checks the end. Any event
  // other than a VideoConfig is dropped here.
  while (!video.ended()) {
    auto event = video.waits.next_event(std::chrono::hours(1));
    if (!event) continue;
    if (auto* config = std::get_if<VideoConfig>(&*event)) return *config;
  }
  return std::nullopt;
}

}  // namespace

std::optional<VideoConfig> enabled_configuration(VideoContext& video, VideoConfig config) {
  while (!config.enabled) {
    // Stored before the stop so the state matches the disabled configuration. The stop names that
    // configuration's layout and codec.
    video.state.config = config;
    // The writer not answering a stop leaves the stream in an unknown
    // state; the session starts afresh.
    if (auto stopped = stop_capture(video, config, stop_reason_stopped); !stopped) {
      // Setting the session's end makes video.ended() true, so callers treat the nullopt like a
      // session end.
      video.waits.end_with_error(stopped.error().message);
      return std::nullopt;
    }
    auto next = next_configuration(video);
    if (!next) return std::nullopt;
    config = *next;
  }
  return config;
}

void reselect_for_kvm(VideoContext& video) {
  video.state.pending = true;
  video.state.relayout = true;
  // The deadline is only set when the sender sets the display mode. Otherwise the previous
  // deadline is left as it was.
  if (video.display_mode_by_sender()) {
    video.state.reselection_deadline = video.clock().now() + reselection_window;
  }
}

Result<std::optional<Display>> select_capture(VideoContext& video) {
  // With no configuration yet, a default VideoConfig supplies the layout and size.
  const VideoConfig config = video.state.config.value_or(VideoConfig{});
  LayoutRequest request{config.layout, config.width, config.height,
                        &video.state.reselection_deadline, video.state.relayout};
  // The relayout flag is used up by this one selection, even if the selection below fails.
  video.state.relayout = false;
  auto selected = select_and_lay_out(video.state.selection, request, video.waits,
                                     video.environment.root);
  if (!selected) return std::unexpected(selected.error());
  // Finding no display is only an error while the session still runs. After the end it comes back
  // as none.
  if (!*selected && !video.ended()) return fail("no capture display");
  return *selected;
}

Result<ConfiguredStream> configure_selected(VideoContext& video, const Display& display) {
  auto configured = configure_capture(video, display);
  if (!configured) return configured;
  // The size is recorded only once the writer has accepted it. display_changed compares against
  // this size, so a failed configure leaves the old one in place.
  video.state.width = display.info.width;
  video.state.height = display.info.height;
  return configured;
}

Result<> start_video(VideoContext& video, VideoConfig config) {
  auto enabled = enabled_configuration(video, config);
  // No enabled configuration means the session ended. Returning success lets the caller see that
  // end.
  if (!enabled) return {};
  video.state.config = *enabled;
  reselect_for_kvm(video);
  // The selection happens right here, so the pending flag set just above is cleared. Otherwise the
  // supervisor would reselect again. Relayout and the deadline stay in effect.
  video.state.pending = false;
  auto selected = select_capture(video);
  if (!selected) return std::unexpected(selected.error());
  // None here means the session ended during selection.
  if (!*selected) return {};
  log_phase("display_ready", video.session_start, video.phase_clock);
  auto configured = configure_selected(video, **selected);
  if (!configured) return std::unexpected(configured.error());
  log_phase("encoder_ready", video.session_start, video.phase_clock);
  log_phase("capturer_ready", video.session_start, video.phase_clock);
  log_line("usb=" + video.session.kvm().candidate.label + " display=" +
           std::to_string(video.state.width) + "x" + std::to_string(video.state.height) +
           " encoder=" + configured->encoder + " bitrate=" + std::to_string(configured->kbps) +
           "kbit/s native_fps=120");
  return {};
}

}  // namespace corvane
