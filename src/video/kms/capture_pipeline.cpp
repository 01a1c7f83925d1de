/*
 * Runs one capture session and streams it to the KVM through the sink. configure resolves the
 * display into a StreamTarget and opens a backend session, retrying while nothing is scanned out
 * and falling back from HEVC to H.264 once. It then announces the session and starts the stall
 * clock. tick encodes one frame through send_packet into a FrameOutcome, then either records it or
 * passes the status to handle_status, which reopens or gives up. session_, target_ and rates_ are
 * replaced together only in announce, and only after the status send succeeds. Failures go to the
 * failure slot through store_failure, which is silenced once writing has stopped.
 */
#include "video/kms/capture_pipeline.hpp"

#include <span>
#include <string>

#include "log.hpp"
#include "video/annex_b.hpp"
#include "video/display/drm.hpp"
#include "video/kms/bit_rate.hpp"
#include "video/kms/capture_failure.hpp"

namespace corvane {
namespace {

// While the session's writes fail, the session is ending; the tick only
// keeps the thread from spinning.
constexpr std::chrono::milliseconds failed_worker_pause{100};

// The reply to a command whose open was cut short says no word about the
// display, which may well have come up a moment later.
constexpr const char* writing_stopped_text =
    "the session ended before the capture display was scanned out";

// What one frame period sent, gathered by the packet sink.
struct FrameOutcome {
  // References to the sink and the clock; the outcome lives on tick's stack for one encode call.
  VideoSink& sink;
  Clock& clock;
  bool hevc;
  uint64_t bytes = 0;
  bool keyframe = false;
  bool send_failed = false;
  Clock::duration send_time{};
};

// The backend calls this once per packet of the frame, passing back the FrameOutcome pointer that
// tick gave it.
void send_packet(const uint8_t* data, int32_t size, int32_t keyframe, int64_t pts_us,
                 void* user) {
  auto& frame = *static_cast<FrameOutcome*>(user);
  // The rest of a frame whose send failed would reach a KVM that has
  // already lost part of it; an empty packet is no access unit.
  if (frame.send_failed || size <= 0) return;
  std::span<const uint8_t> bytes(data, static_cast<size_t>(size));
  // Whether the unit carries parameter sets is read from its bytes, for H.264 or HEVC as the
  // target says.
  AccessUnitInfo unit{static_cast<uint64_t>(pts_us), keyframe != 0,
                      has_parameter_sets(bytes, frame.hevc)};
  auto started = frame.clock.now();
  auto sent = frame.sink.send_access_unit(unit, bytes);
  // Only the time spent inside the sink is added up, for the telemetry.
  frame.send_time += frame.clock.now() - started;
  if (!sent) {
    frame.send_failed = true;
    return;
  }
  frame.bytes += bytes.size();
  // The frame counts as a keyframe when any of its packets was one.
  frame.keyframe = frame.keyframe || unit.keyframe;
}

}  // namespace

// clock_ reads setup_.clock after setup_ has been moved in, which holds because setup_ is declared
// before clock_ and telemetry_.
CapturePipeline::CapturePipeline(CapturePipelineSetup setup)
    : setup_(std::move(setup)), clock_(*setup_.clock), telemetry_(clock_) {}

std::optional<std::string> CapturePipeline::encoder() const {
  if (!session_) return std::nullopt;
  return session_->encoder();
}

Result<uint32_t> CapturePipeline::configure(const VideoRequest& request) {
  auto configured = configure_stream(request);
  // Every configure failure, including a failed announce, is stored in the failure slot here.
  if (!configured) store_failure(configured.error().message);
  return configured;
}

Result<uint32_t> CapturePipeline::configure_stream(const VideoRequest& request) {
  auto found = find_display(request.display_name, setup_.root);
  if (!found) return std::unexpected(found.error());
  // The lookup itself may succeed without a display; that case gets its own message.
  if (!found->display) return fail("capture display " + request.display_name + " is unavailable");
  const Display& display = *found->display;
  StreamTarget target;
  // The card name becomes a device path, so "card0" gives "/dev/dri/card0".
  target.device_path = "/dev/dri/" + display.card;
  target.connector_id = display.info.connector_id;
  target.nvidia = is_nvidia_device(target.device_path, setup_.root);
  // The default comes from the size the KVM requested, not from the scan-out size that the session
  // reports.
  target.default_kbps = default_kbps(request.display_width, request.display_height);
  // Codec 1 selects HEVC; any other value selects H.264.
  target.hevc = request.config.codec == 1;
  target.layout = request.config.layout;
  Rates rates{fps_request(request.config.maximum_fps), kbps_request(request.config.bitrate_kbps)};

  auto opened = open_for_streaming(target, rates);
  // Only an unavailable encoder on an HEVC target is retried, once, with H.264; every other
  // failure ends configure.
  if (!opened && opened.error().kind == CaptureFailure::encoder_unavailable && target.hevc) {
    log_line(opened.error().encoder + " unavailable; falling back to H.264");
    target.hevc = false;
    opened = open_for_streaming(target, rates);
  }
  if (!opened) return open_failed(opened.error());
  if (auto announced = announce(std::move(*opened), target, rates); !announced) {
    return std::unexpected(announced.error());
  }
  start_streaming();
  // With a default of 5097 and a request for 20000 this returns 10194; without a request it
  // returns 5097.
  return rates.kbps ? target_of(target, rates) : target.default_kbps;
}

Result<bool> CapturePipeline::retarget(const VideoConfig& config) {
  // retarget needs a target from an earlier successful announce; without one, the failure is
  // stored as well as returned.
  if (!target_) {
    std::string text = "video is not configured";
    store_failure(text);
    return fail(text);
  }
  // A copy, because announce replaces target_ during the call.
  const StreamTarget target = *target_;
  Rates rates{fps_request(config.maximum_fps), kbps_request(config.bitrate_kbps)};
  // No session, after a give-up or a failed reopen for example, means a full open and announce,
  // which is reported as a new stream.
  if (!session_) {
    if (auto opened = open_and_announce(target, rates); !opened) {
      return std::unexpected(opened.error());
    }
    return true;
  }
  uint32_t fps = rates.fps.value_or(native_fps);
  uint32_t kbps = open_kbps(target, rates);
  // The rate is applied in place only when set_rate returns 0; any other value recreates the
  // session.
  int32_t applied = session_->backend().set_rate(session_->handle(), backend_number(fps),
                                                 backend_number(kbps));
  if (applied == 0) {
    log_line("kms encoder changed its rate in place: " + std::to_string(kbps) + " kbps at " +
             std::to_string(fps) + " fps");
    // rates_ changes only once the encoder has accepted the new rate.
    rates_ = rates;
    // The KVM's decoder goes on; only the numbers changed.
    if (auto sent =
            setup_.sink->send_video_status(active_status(*session_, target, rates_, false));
        !sent) {
      return std::unexpected(sent.error());
    }
    // false tells the caller that the stream went on without a reset.
    return false;
  }
  log_line("kms encoder cannot change its rate in place; recreating it");
  if (auto opened = open_and_announce(target, rates); !opened) {
    return std::unexpected(opened.error());
  }
  return true;
}

Result<> CapturePipeline::stop_video(uint8_t layout, uint8_t codec, uint8_t reason) {
  close_session();
  // Clearing the deadline keeps a stale stall from counting against a later session.
  stall_deadline_.reset();
  VideoStatus status;
  status.layout = layout;
  status.codec = codec;
  status.stream_reset = true;
  // active stays at its default, and stream_reset tells the KVM the stream ended.
  status.code = reason;
  return setup_.sink->send_video_status(status);
}

void CapturePipeline::request_keyframe() {
  if (setup_.sink->worker_failed()) return;
  // A request within 700 ms of the last keyframe actually sent is dropped; before the first
  // keyframe every request counts.
  if (last_keyframe_at_ && clock_.now() - *last_keyframe_at_ < keyframe_request_gap) return;
  force_keyframe_ = true;
}

void CapturePipeline::tick() {
  // With a failed worker the tick only sleeps, and no frame is encoded.
  if (setup_.sink->worker_failed()) return clock_.sleep_for(failed_worker_pause);
  if (!session_) return;
  const auto period_start = clock_.now();
  // target_ is always set while session_ is, since announce sets them together.
  FrameOutcome frame{*setup_.sink, clock_, target_->hevc};
  // force_keyframe_ stays set across ticks until a keyframe goes out and frame_sent clears it.
  int32_t status = session_->backend().encode_frame(session_->handle(), &send_packet, &frame,
                                                    force_keyframe_ ? 1 : 0);
  // The sink has stored the failure, which ends the session.
  if (frame.send_failed) return;
  // Status 0 without bytes is no frame: it goes to handle_status, which only checks for a stall.
  if (status == 0 && frame.bytes > 0) {
    frame_sent(frame.keyframe);
    telemetry_.record_frame(period_start, frame.send_time, frame.bytes, frame.keyframe);
  } else {
    if (status == 1) telemetry_.count_idle();
    handle_status(status);
  }
  telemetry_.maybe_report();
}

// Any frame sent resets the reopen count and moves the stall deadline 10 seconds ahead.
void CapturePipeline::frame_sent(bool keyframe) {
  reopen_attempts_ = 0;
  stall_deadline_ = clock_.now() + stall_timeout;
  if (keyframe) {
    last_keyframe_at_ = clock_.now();
    force_keyframe_ = false;
  }
}

void CapturePipeline::handle_status(int32_t status) {
  // Read before any reopen, which may move the deadline.
  const bool is_stalled = stalled();
  switch (status) {
    // A scan-out change is a free reopen unless the capture has stalled, when it counts as an
    // attempt and is logged as a stall.
    case 2:
      if (!is_stalled) log_line("kms scanout changed; reopening");
      return reopen(is_stalled, is_stalled);
    // A refused rate is a free reopen that never counts as a stall.
    case 3:
      log_line("kms encoder refused its new rate; recreating it");
      return reopen(false, false);
    // A failed grab always counts; the stall flag only picks the log and give-up wording.
    case -1:
      return reopen(true, is_stalled);
    case 0:
    case 1:
      // Idle ticks do nothing until the deadline passes, then each one makes a counted stall
      // reopen.
      if (is_stalled) reopen(true, true);
      return;
    default:
      // Any other status ends the stream with its number in the failure text.
      close_session();
      store_failure("kms capture/encode failed: " + std::to_string(status));
  }
}

void CapturePipeline::reopen(bool counted, bool stalled) {
  if (counted) {
    // The limit is checked before counting, so three counted reopens are tried and the fourth
    // request gives up; free reopens leave the count alone.
    if (reopen_attempts_ == reopen_attempt_limit) return give_up(stalled);
    ++reopen_attempts_;
    log_line(std::string("kms capture ") + (stalled ? "stalled" : "interrupted") +
             "; reopening (attempt " + std::to_string(reopen_attempts_) + "/" +
             std::to_string(reopen_attempt_limit) + ")");
  }
  // With no session there is nothing to reopen, and the stream stays closed.
  if (!session_) return;
  close_session();
  clock_.sleep_for(reopen_pause);
  // Copies, because announce replaces target_ and rates_.
  const StreamTarget target = *target_;
  const Rates rates = rates_;
  auto opened = open_for_streaming(target, rates);
  if (!opened) {
    // The session is already closed, so after this the ticks return at once until a retarget or
    // configure opens one.
    store_failure(open_failed(opened.error(), "could not reopen KMS capture: ").error().message);
    return;
  }
  const bool had_deadline = stall_deadline_.has_value();
  // On a failed announce the fresh session is closed with it, session_ stays empty and nothing is
  // stored here.
  if (!announce(std::move(*opened), target, rates)) return;
  // Unlike start_streaming, a reopen asks the new session for a keyframe at once.
  force_keyframe_ = true;
  // A scan-out that keeps changing without a frame in between must still
  // run into the stall timeout.
  if (counted || !had_deadline) stall_deadline_ = clock_.now() + stall_timeout;
}

void CapturePipeline::give_up(bool stalled) {
  close_session();
  const std::string limit = std::to_string(reopen_attempt_limit);
  if (stalled) {
    // stall_timeout of 10 s shows as "10s".
    store_failure("kms capture produced no frame within " +
                  std::to_string(std::chrono::seconds(stall_timeout).count()) + "s after " +
                  limit + " reopen attempts");
  } else {
    store_failure("kms capture grab failed after " + limit + " reopen attempts");
  }
}

bool CapturePipeline::stalled() const {
  // Strictly after the deadline; with no deadline a capture never counts as stalled.
  return stall_deadline_ && clock_.now() > *stall_deadline_;
}

std::expected<BackendSession, BackendOpenFailure> CapturePipeline::open_for_streaming(
    const StreamTarget& target, const Rates& rates) {
  BackendOpen open;
  open.device_path = target.device_path;
  open.connector_id = target.connector_id;
  open.nvidia = target.nvidia;
  open.hevc = target.hevc;
  open.fps = rates.fps.value_or(native_fps);
  open.kbps = open_kbps(target, rates);
  open.keyframe_interval = streaming_keyframe_interval;
  // The window is fixed once, so at 250 ms pauses an open keeps retrying for about 8 seconds in
  // all.
  const auto deadline = clock_.now() + open_window;
  for (;;) {
    auto session = open_backend(setup_.backends, open);
    // Success and any failure other than nothing_scanned_out return at once.
    if (session || session.error().kind != CaptureFailure::nothing_scanned_out) return session;
    // The pause may serve the command channel; when writing stops, the last failure is returned
    // without more tries.
    if (clock_.now() >= deadline || !wait(open_retry_pause)) return session;
  }
}

// The KVM hears of the new stream before the old one goes, so a failed
// send leaves everything as it was, apart from the session just opened.
Result<> CapturePipeline::announce(BackendSession fresh, const StreamTarget& target,
                                   const Rates& rates) {
  // The status carries the fresh session's scan-out size, with stream_reset set.
  if (auto sent = setup_.sink->send_video_status(active_status(fresh, target, rates, true));
      !sent) {
    return sent;
  }
  // The old session closes only once the KVM has been told of the new one.
  session_.reset();
  session_.emplace(std::move(fresh));
  target_ = target;
  rates_ = rates;
  return {};
}

Result<> CapturePipeline::open_and_announce(const StreamTarget& target, const Rates& rates) {
  auto opened = open_for_streaming(target, rates);
  if (!opened) {
    auto failed = open_failed(opened.error());
    // Open failures are stored here; announce failures are returned without being stored.
    store_failure(failed.error().message);
    return failed;
  }
  if (auto announced = announce(std::move(*opened), target, rates); !announced) return announced;
  start_streaming();
  return {};
}

void CapturePipeline::start_streaming() {
  // Clears any pending keyframe request, resets the reopen count and starts a fresh stall window.
  force_keyframe_ = false;
  reopen_attempts_ = 0;
  stall_deadline_ = clock_.now() + stall_timeout;
}

VideoStatus CapturePipeline::active_status(const BackendSession& session,
                                           const StreamTarget& target, const Rates& rates,
                                           bool stream_reset) {
  VideoStatus status;
  status.active = true;
  status.layout = target.layout;
  status.codec = target.hevc ? 1 : 0;
  status.stream_reset = stream_reset;
  status.width = static_cast<uint32_t>(session.width());
  status.height = static_cast<uint32_t>(session.height());
  // The frame rate is always the native 120; a requested cap goes in maximum_fps, where 0 means
  // none.
  status.frame_rate = native_fps;
  status.default_kbps = target.default_kbps;
  // target_kbps is 0 when the KVM asked for no rate.
  status.target_kbps = target_of(target, rates);
  status.maximum_fps = rates.fps.value_or(0);
  return status;
}

uint32_t CapturePipeline::target_of(const StreamTarget& target, const Rates& rates) {
  return rates.kbps ? target_kbps(target.default_kbps, *rates.kbps) : 0;
}

uint32_t CapturePipeline::open_kbps(const StreamTarget& target, const Rates& rates) {
  // The rate a session opens at: the capped request, or the default when none was made.
  return rates.kbps ? target_of(target, rates) : target.default_kbps;
}

void CapturePipeline::close_session() { session_.reset(); }

// A session that is ending has no video failure to report: the stream
// ends with it.
void CapturePipeline::store_failure(std::string text) {
  // Once writing has stopped, no failure reaches the slot.
  if (writing_stopped_) return;
  setup_.video_failure->store_first(std::move(text));
}

std::unexpected<Error> CapturePipeline::open_failed(const BackendOpenFailure& failure,
                                                    const std::string& prefix) const {
  // After writing has stopped, the cut-short text replaces the failure kind and drops the prefix.
  if (writing_stopped_) return fail(writing_stopped_text);
  return fail(prefix + capture_failure_message(failure.kind));
}

bool CapturePipeline::wait(Clock::duration length) {
  // Without a callback the wait is a plain sleep and always goes on.
  if (!setup_.serve_while_waiting) {
    clock_.sleep_for(length);
    return true;
  }
  // writing_stopped_ is never cleared, so every later wait returns false even if the callback
  // succeeds.
  if (!setup_.serve_while_waiting(length)) writing_stopped_ = true;
  return !writing_stopped_;
}

}  // namespace corvane
