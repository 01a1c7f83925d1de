/*
 * Logs the planned encoder, sends the video offer, then waits through the session's waits for the
 * KVM's first configuration: first within the registration limit, then, after saying so once, in
 * hour-long rounds until one comes or the session ends. hevc_available sets the offer's HEVC flag
 * from an environment switch and a trial open.
 */
#include "video/service/offer_video.hpp"

#include <cstdlib>
#include <string_view>

#include "log.hpp"
#include "video/display/drm.hpp"
#include "video/kms/open_backend.hpp"
#include "video/kms/planned_encoder.hpp"
#include "video/service/phase_line.hpp"
#include "video/service/writer_commands.hpp"

namespace corvane {
namespace {

// A key-frame request before any stream has nothing to key; only a
// configuration answers the registration.
std::optional<VideoConfig> next_configuration(VideoContext& video, Clock::duration length) {
  // The deadline is fixed once, so events that are not configurations are consumed and dropped
  // without stretching the wait.
  const auto deadline = video.clock().now() + length;
  for (;;) {
    auto left = deadline - video.clock().now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    auto event = video.waits.next_event(left);
    if (video.ended() || !event) return std::nullopt;
    if (auto* config = std::get_if<VideoConfig>(&*event)) return *config;
  }
}

}  // namespace

bool hevc_available(const VideoEnvironment& environment, const std::string& device_path,
                    bool nvidia) {
  const char* wanted = std::getenv("CORVANE_KMS_HEVC");
  // Any value but exactly "1", including an unset variable, turns HEVC off without trying the
  // device.
  if (!wanted || std::string_view(wanted) != "1") return false;
  BackendOpen probe;
  probe.device_path = device_path;
  probe.nvidia = nvidia;
  probe.hevc = true;
  // The trial session is released at the end of this statement; only whether it opened counts, and
  // any failure reads as no HEVC.
  return open_backend(environment.backends, probe).has_value();
}

std::optional<VideoConfig> offer_video(VideoContext& video, const std::string& device_path) {
  const bool nvidia = is_nvidia_device(device_path, video.environment.root);
  log_line("KMS zero-copy capture available on " + device_path + " with " +
           planned_encoder(video.environment.backends, nvidia, false));
  send_video_offer(video, hevc_available(video.environment, device_path, nvidia));
  auto config = next_configuration(video, registration_answer_limit);
  if (!config && !video.ended()) {
    log_line("corvane: video not available: the KVM did not answer the video registration");
    // The session goes on without video; a configuration that comes late
    // is still the KVM's answer, and is not dropped.
    while (!config && !video.ended()) config = next_configuration(video, std::chrono::hours(1));
  }
  // After the loops, only an ended session leaves config empty.
  if (!config) return std::nullopt;
  log_phase("video_registered", video.session_start, video.phase_clock);
  return config;
}

}  // namespace corvane
