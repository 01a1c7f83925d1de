/*
 * Serves the KVM's video side. receive() sorts channel 1 frames by type: an offering video.state
 * is answered with the current config, a video.status is logged, and each parsed access unit is
 * written to the optional stream file, logged with its latency and added to the summary. The first
 * access unit stamps first_unit_at_ and wakes waiters. run_script() then sleeps until each
 * action's offset from that moment and either requests a key frame or changes and resends the
 * config. mutex_ guards the config, the first-unit time and the pending key-frame request, which
 * the reader thread and the script thread both touch.
 */
#include "video_kvm.hpp"

#include <fcntl.h>
#include <time.h>

#include <cerrno>

#include "log.hpp"
#include "system/files.hpp"
#include "video_messages.hpp"

namespace corvane::lab {
namespace {

constexpr uint16_t video_state_type = message::video_state.type;
constexpr uint16_t video_status_type = message::video_status.type;
constexpr uint16_t access_unit_type = message::video_access_unit.type;

std::string seconds_text(double seconds) {
  std::string text = std::to_string(seconds);
  // to_string gives six decimals; the script's own times need at most three.
  return text.substr(0, text.find('.') + 4);
}

}  // namespace

int64_t monotonic_microseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The multiplication happens in int64_t, and nanoseconds are truncated to whole microseconds.
  return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

Result<std::unique_ptr<VideoKvm>> VideoKvm::create(VideoOptions options, Send send) {
  UniqueFd stream;
  if (!options.stream_file.empty()) {
    stream = UniqueFd(
        ::open(options.stream_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A failed open yields an error instead of a VideoKvm; with no file named, stream_ stays empty
    // and units are only logged.
    if (!stream) return fail("create " + options.stream_file + ": " + os_error_text(errno));
  }
  return std::make_unique<VideoKvm>(std::move(options), std::move(send), std::move(stream));
}

VideoKvm::VideoKvm(VideoOptions options, Send send, UniqueFd stream)
    : options_(std::move(options)),
      send_(std::move(send)),
      stream_(std::move(stream)),
      config_(options_.config) {}

void VideoKvm::receive(uint16_t type, std::span<const uint8_t> payload, int64_t received_us) {
  if (type == video_state_type) return on_state(payload);
  if (type == video_status_type) return on_status(payload);
  if (type == access_unit_type) return on_access_unit(payload, received_us);
}

void VideoKvm::on_state(std::span<const uint8_t> payload) {
  auto registration = parse_video_state(payload);
  if (!registration) {
    log_line("gadget-kvm: bad video.state: " + registration.error().message);
    return;
  }
  log_line("gadget-kvm: video.state " + describe(*registration));
  // Only an offer gets a config reply; any other state is just logged.
  if (!registration->offered()) return;
  VideoConfig config;
  {
    // The config is copied under the lock because act() on the script thread may change it, and it
    // is sent after the lock is released so send_ runs unlocked.
    std::lock_guard lock(mutex_);
    config = config_;
  }
  send_config(config, "answering the offer");
}

void VideoKvm::on_status(std::span<const uint8_t> payload) {
  auto status = parse_video_status(payload);
  if (!status) {
    log_line("gadget-kvm: bad video.status: " + status.error().message);
    return;
  }
  log_line("gadget-kvm: video.status " + describe(*status));
}

void VideoKvm::on_access_unit(std::span<const uint8_t> payload, int64_t received_us) {
  auto unit = parse_access_unit(payload);
  if (!unit) {
    log_line("gadget-kvm: bad video.access_unit: " + unit.error().message);
    return;
  }
  const auto& info = unit->info;
  auto pts_us = static_cast<int64_t>(info.pts_us);
  log_line("gadget-kvm: access unit size=" + std::to_string(unit->data.size()) + " keyframe=" +
           (info.keyframe ? "1" : "0") + " parameter_sets=" + (info.parameter_sets ? "1" : "0") +
           " pts_us=" + std::to_string(pts_us) + " received_us=" + std::to_string(received_us) +
           " latency_us=" + std::to_string(received_us - pts_us));
  if (stream_) {
    if (auto written = write_all(stream_.get(), unit->data); !written) {
      log_line("gadget-kvm: " + options_.stream_file + ": " + written.error().message);
      // After a failed write the file is dropped, so later units are only logged and summarised.
      stream_.reset();
    }
  }
  summary_.add(unit->data.size(), info.keyframe, pts_us, received_us);
  if (info.keyframe) note_keyframe(received_us);
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!first_unit_at_) first_unit_at_ = std::chrono::steady_clock::now();
    // frames() is 1 only right after the first add, so waiters are notified once, after
    // first_unit_at_ is set under the lock.
    first = summary_.frames() == 1;
  }
  if (first) changed_.notify_all();
}

// The first key frame after a request answers it.
void VideoKvm::note_keyframe(int64_t received_us) {
  std::optional<int64_t> requested_us;
  {
    std::lock_guard lock(mutex_);
    // swap takes the pending request and clears it, so only the first key frame after a request
    // logs a delay; key frames with no request pending log nothing.
    requested_us.swap(keyframe_requested_us_);
  }
  if (!requested_us) return;
  log_line("gadget-kvm: key frame " + std::to_string((received_us - *requested_us) / 1000) +
           " ms after the request");
}

bool VideoKvm::wait_for_first_unit(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Returns the predicate's value, false only when stop comes before any unit.
  return changed_.wait(lock, stop, [&] { return first_unit_at_.has_value(); });
}

void VideoKvm::run_script(std::stop_token stop) {
  if (!wait_for_first_unit(stop)) return;
  std::chrono::steady_clock::time_point start;
  {
    std::lock_guard lock(mutex_);
    start = *first_unit_at_;
  }
  for (const auto& action : options_.script) {
    // Offsets are seconds, as doubles, from the first unit's arrival. Actions run in script order,
    // so one whose time has already passed runs at once.
    auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(action.at_seconds));
    {
      std::unique_lock lock(mutex_);
      // Nothing ends the wait early but the stop.
      changed_.wait_until(lock, stop, due, [] { return false; });
    }
    if (stop.stop_requested()) return;
    act(action);
  }
}

void VideoKvm::act(const ScriptedAction& action) {
  using Kind = ScriptedAction::Kind;
  std::string at = " at " + seconds_text(action.at_seconds) + " s";
  if (action.kind == Kind::keyframe) {
    int64_t now_us = monotonic_microseconds();
    {
      std::lock_guard lock(mutex_);
      // The time is stored before sending, so the logged delay counts from just before the request
      // leaves.
      keyframe_requested_us_ = now_us;
    }
    log_line("gadget-kvm: sent video.request_keyframe" + at +
             " requested_us=" + std::to_string(now_us));
    send_(message::video_request_keyframe, {});
    return;
  }
  VideoConfig config;
  {
    std::lock_guard lock(mutex_);
    // A bitrate action changes only the rate; every other kind that reaches here sets enabled to
    // whether it is enable.
    if (action.kind == Kind::bitrate) config_.bitrate_kbps = action.kbps;
    if (action.kind != Kind::bitrate) config_.enabled = action.kind == Kind::enable;
    config = config_;
  }
  send_config(config, "scripted" + at);
}

void VideoKvm::send_config(const VideoConfig& config, const std::string& why) {
  log_line("gadget-kvm: sent video.config " + describe(config) + " (" + why + ")");
  send_(message::video_config, video_config_payload(config));
}

}  // namespace corvane::lab
