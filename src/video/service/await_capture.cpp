#include "video/service/await_capture.hpp"

#include "log.hpp"
#include "video/display/drm.hpp"

namespace corvane {
namespace {

// A display that is asleep is waited for; one that is not there at all
// is left for the selection to find (or to name in its error).
bool capture_display_available(VideoContext& video) {
  const auto& root = video.environment.root;
  auto wanted = video.waits.capture_display_setting();
  if (!wanted) wanted = video.state.selection.selected;
  if (wanted) {
    auto found = find_display(*wanted, root);
    return found && found->display;
  }
  auto inactive = inactive_display(DisplaySelection{}, root);
  return !inactive || !inactive->name;
}

// Said once per kind, not every 2 seconds.
void report_unavailable(VideoContext& video, CaptureFailure kind) {
  if (video.state.unavailable_kind == kind) return;
  video.state.unavailable_kind = kind;
  log_line(std::string("corvane: video not available: ") + capture_failure_message(kind));
}

}  // namespace

std::optional<std::string> await_capture(VideoContext& video) {
  for (;;) {
    // A session that is already ending gets no registration.
    (void)video.waits.serve(Clock::duration::zero());
    if (video.ended()) return std::nullopt;
    if (capture_display_available(video)) {
      auto device = video.environment.probe();
      if (device) return *device;
      report_unavailable(video, device.error());
    }
    (void)video.waits.serve(capture_retry_interval);
    if (video.ended()) return std::nullopt;
  }
}

}  // namespace corvane
