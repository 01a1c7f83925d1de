#include "video/service/pause_or_stop.hpp"

#include "log.hpp"
#include "video/display/capture_display.hpp"
#include "video/service/writer_commands.hpp"

namespace corvane {
namespace {

// A display that sleeps pauses the stream; anything else stops it.
uint8_t report(VideoContext& video, const std::string& error) {
  auto inactive = inactive_display(video.state.selection, video.environment.root);
  if (inactive && inactive->name) {
    log_line("video paused: display " + *inactive->name + " is inactive; waiting for wake");
    return stop_reason_display_inactive;
  }
  log_line("corvane: video stopped: " + error);
  return stop_reason_stopped;
}

}  // namespace

void pause_or_stop(VideoContext& video, const std::string& error) {
  // A failed send ends the session, which the next wait step carries out.
  if (video.session.worker_failure()) {
    (void)video.waits.serve(Clock::duration::zero());
    return;
  }
  const uint8_t reason = report(video, error);
  if (auto stopped = stop_capture(video, video.state.config.value_or(VideoConfig{}), reason);
      !stopped) {
    video.waits.end_with_error(stopped.error().message);
    return;
  }
  send_video_withdrawn(video);
  video.session.video_failure().take();
}

}  // namespace corvane
