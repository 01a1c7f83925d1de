/*
 * Keeps a started stream in line with the KVM and the desktop. A fixed-period loop serves waits
 * and then, in order: stops on the session's end or a pipeline failure, picks up a changed
 * capture-display setting, and runs the display check when it is pending or due. Last, it handles
 * at most one KVM event. The display check reselects and reconfigures when a reselection is
 * pending, or when the captured display has vanished or changed size. Configurations are sorted
 * into a reselect (layout or size), a reconfigure on the same display (codec), or a retarget
 * (rates). The pending flag, the next-check time and the configuration are shared through
 * video.state.
 */
#include "video/service/supervise_video.hpp"

#include <string>

#include "log.hpp"
#include "video/display/display_layout.hpp"
#include "video/display/drm.hpp"
#include "video/service/start_video.hpp"
#include "video/service/writer_commands.hpp"

namespace corvane {
namespace {

// Whether the display being captured still is what was configured.
Result<bool> display_changed(VideoContext& video) {
  // With nothing selected yet, the display counts as changed, so a reselection follows.
  const auto& selected = video.state.selection.selected;
  if (!selected) return true;
  auto found = find_display(*selected, video.environment.root);
  if (!found) return std::unexpected(found.error());
  // The selected display is no longer found: treated as changed.
  if (!found->display) return true;
  const DisplayInfo& info = found->display->info;
  // For example, a configured 1920x1080 that the display now reports as 2560x1440 returns true.
  return info.width != video.state.width || info.height != video.state.height;
}

Result<> reconfigure(VideoContext& video) {
  auto selected = select_capture(video);
  if (!selected) return std::unexpected(selected.error());
  // None means the session ended while selecting. That is not an error.
  if (!*selected) return {};
  auto configured = configure_selected(video, **selected);
  if (!configured) return std::unexpected(configured.error());
  log_line("capture display reconfigured: " + std::to_string(video.state.width) + "x" +
           std::to_string(video.state.height) + " bitrate=" + std::to_string(configured->kbps) +
           "kbit/s");
  return {};
}

Result<> check_display(VideoContext& video) {
  VideoState& state = video.state;
  // The next check is scheduled first, so it falls one interval after this one whichever way this
  // check returns.
  state.next_check = video.clock().now() + display_check_interval;
  settle_reselection_deadline(state.reselection_deadline, video.clock());
  // A pending reselection is consumed here. When one is pending, the lookup of the current display
  // is skipped.
  bool reselect = state.pending;
  state.pending = false;
  if (!reselect) {
    auto changed = display_changed(video);
    if (!changed) return std::unexpected(changed.error());
    reselect = *changed;
  }
  if (!reselect) return {};
  return reconfigure(video);
}

// A configuration that only changes the codec restarts the stream on the
// same display; one that only changes rates is applied to the running one.
Result<> apply_configuration(VideoContext& video, const VideoConfig& config) {
  VideoState& state = video.state;
  // A disabled configuration blocks here, stopping the stream until video is enabled again or the
  // session ends. The enabled configuration is then handled as a KVM change, with a relayout,
  // whatever its size.
  if (!config.enabled) {
    auto enabled = enabled_configuration(video, config);
    if (!enabled) return {};
    state.config = *enabled;
    reselect_for_kvm(video);
    return {};
  }
  // Compared against a default VideoConfig when none was stored before.
  const VideoConfig previous = state.config.value_or(VideoConfig{});
  state.config = config;
  // A layout or size change reselects at the next iteration. Any codec or rate change in the same
  // configuration rides along, because the configure reads state.config.
  if (config.layout != previous.layout || config.width != previous.width ||
      config.height != previous.height) {
    reselect_for_kvm(video);
    return {};
  }
  if (config.codec != previous.codec) {
    // With no selection, an empty name is looked up. If nothing is found, a reselection is left
    // pending rather than configuring.
    auto found = find_display(state.selection.selected.value_or(""), video.environment.root);
    if (!found) return std::unexpected(found.error());
    if (!found->display) {
      state.pending = true;
      return {};
    }
    auto configured = configure_selected(video, *found->display);
    if (!configured) return std::unexpected(configured.error());
    return {};
  }
  if (config.bitrate_kbps != previous.bitrate_kbps || config.maximum_fps != previous.maximum_fps) {
    // Only the rates changed. Whether the stream started anew is not used here.
    auto retargeted = retarget_capture(video, config);
    if (!retargeted) return std::unexpected(retargeted.error());
  }
  return {};
}

Result<> handle_event(VideoContext& video, const KvmEvent& event) {
  // Key-frame requests are forwarded without a reply. Event kinds other than these two are
  // ignored.
  if (std::holds_alternative<KeyframeRequest>(event)) {
    request_capture_keyframe(video);
    return {};
  }
  if (const auto* config = std::get_if<VideoConfig>(&event)) {
    return apply_configuration(video, *config);
  }
  return {};
}

}  // namespace

Result<> supervise_video(VideoContext& video) {
  VideoState& state = video.state;
  // The first display check comes one interval after supervision starts.
  state.next_check = video.clock().now() + display_check_interval;
  auto slot = video.clock().now();
  for (;;) {
    // Slots advance on a fixed grid. When an iteration runs late by less than a period, the next
    // wait is shorter and the loop catches up.
    slot += supervision_period;
    (void)video.waits.serve(slot - video.clock().now());
    // Behind by more than a period: the next slot starts from now.
    if (video.clock().now() > slot + supervision_period) slot = video.clock().now();
    // Checked right after the wait, before any other work, so nothing more is sent once the
    // session has ended.
    if (video.ended()) return {};
    if (auto failure = video.session.worker_failure()) return fail(*failure);
    // take() consumes the stored video failure, so one failure ends one stream.
    if (auto failure = video.session.video_failure().take()) return fail(*failure);
    // A changed capture-display setting marks a reselection for the check just below.
    if (set_requested(state.selection, video.waits.capture_display_setting())) {
      state.pending = true;
    }
    // When a reselection is pending, the check runs in this same iteration instead of waiting for
    // next_check.
    if (state.pending || video.clock().now() >= state.next_check) {
      if (auto checked = check_display(video); !checked) return checked;
      if (video.ended()) return {};
    }
    // Only one event is handled per iteration. Others wait for later slots.
    if (auto event = video.waits.take_event()) {
      if (auto handled = handle_event(video, *event); !handled) return handled;
      if (video.ended()) return {};
    }
  }
}

}  // namespace corvane
