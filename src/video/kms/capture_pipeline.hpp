#pragma once
// The one capture-and-encode pipeline of a KVM session, on the thread that
// writes to the KVM: it opens a capture session on the capture display,
// streams it one frame period per tick, and keeps it alive: reopening it
// when the scan-out changes, frames stop or a grab fails, changing its
// rates in place when the encoder allows, and giving up after a few
// fruitless attempts. Every failure that ends the stream goes into the
// video-failure slot, where the video service finds it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/backend_choice.hpp"
#include "error.hpp"
#include "session/failure_slot.hpp"
#include "system/clock.hpp"
#include "video/kms/backend_session.hpp"
#include "video/kms/open_backend.hpp"
#include "video/kms/stage_telemetry.hpp"
#include "video/kms/video_request.hpp"
#include "video/video_sink.hpp"

namespace corvane {

// A display that comes up needs a moment before it is scanned out.
inline constexpr std::chrono::seconds open_window{8};
inline constexpr std::chrono::milliseconds open_retry_pause{250};
// No access unit for this long counts as a stalled capture.
inline constexpr std::chrono::seconds stall_timeout{10};
inline constexpr uint8_t reopen_attempt_limit = 3;
inline constexpr std::chrono::milliseconds reopen_pause{100};
// Key frames are expensive; a KVM asking again sooner gets none.
inline constexpr std::chrono::milliseconds keyframe_request_gap{700};
// Streams get key frames on demand only.
inline constexpr uint32_t streaming_keyframe_interval = 65535;

struct CapturePipelineSetup {
  std::shared_ptr<VideoSink> sink;
  std::shared_ptr<FailureSlot> video_failure;
  Clock* clock = &steady_clock();
  BackendTables backends = built_backends();
  // "/" except in tests, which point display lookups at a fixture tree.
  std::filesystem::path root = "/";
  // Waits this long while the writer keeps serving its command channel
  // (service messages sent, video commands kept for later, keep-alives).
  // false as soon as writing to the KVM stops (the connection cancelled,
  // the queue without producers): the session is ending, and an open
  // still waiting for a display gives up at once. Empty: a plain sleep.
  std::function<bool(Clock::duration)> serve_while_waiting;
};

class CapturePipeline {
 public:
  explicit CapturePipeline(CapturePipelineSetup setup);

  // Streams the requested display, replacing the open session only once
  // the new one is open and announced. Returns the target bit rate, or
  // the default one when the KVM asked for none.
  Result<uint32_t> configure(const VideoRequest& request);
  // New frame and bit rates. true when the stream starts anew (the KVM's
  // decoder resets), false when the encoder changed them in place.
  Result<bool> retarget(const VideoConfig& config);
  // Closes the session and tells the KVM that video is inactive.
  Result<> stop_video(uint8_t layout, uint8_t codec, uint8_t reason);
  void request_keyframe();
  // One frame period: at most one frame's access units, every outcome
  // handled.
  void tick();

  bool has_session() const { return session_.has_value(); }
  // The encoder of the open session ("h264_vaapi", "libx264", ...).
  std::optional<std::string> encoder() const;

 private:
  struct Rates {
    std::optional<uint32_t> fps;   // 1 to 119
    std::optional<uint32_t> kbps;  // non-zero
  };
  // What a session streams; taken over only once its session is announced,
  // so that a failed configure leaves the running one as it was.
  struct StreamTarget {
    std::string device_path;  // /dev/dri/card0
    uint32_t connector_id = 0;
    bool nvidia = false;
    uint32_t default_kbps = 0;
    bool hevc = false;
    uint8_t layout = 0;
  };
  Result<uint32_t> configure_stream(const VideoRequest& request);
  std::expected<BackendSession, BackendOpenFailure> open_for_streaming(
      const StreamTarget& target, const Rates& rates);
  Result<> announce(BackendSession fresh, const StreamTarget& target, const Rates& rates);
  Result<> open_and_announce(const StreamTarget& target, const Rates& rates);
  void start_streaming();
  static VideoStatus active_status(const BackendSession& session, const StreamTarget& target,
                                   const Rates& rates, bool stream_reset);
  static uint32_t target_of(const StreamTarget& target, const Rates& rates);
  static uint32_t open_kbps(const StreamTarget& target, const Rates& rates);

  void handle_status(int32_t status);
  void frame_sent(bool keyframe);
  void reopen(bool counted, bool stalled);
  void give_up(bool stalled);
  bool stalled() const;
  void close_session();
  void store_failure(std::string text);
  // The failure kind's message, or no blame once writing has stopped.
  std::unexpected<Error> open_failed(const BackendOpenFailure& failure,
                                     const std::string& prefix = {}) const;
  bool wait(Clock::duration length);

  CapturePipelineSetup setup_;
  Clock& clock_;
  // One window across every session of this pipeline.
  StageTelemetry telemetry_;
  // Those of the open session, or of the last one.
  std::optional<StreamTarget> target_;
  Rates rates_;
  std::optional<BackendSession> session_;
  bool force_keyframe_ = false;
  std::optional<Clock::time_point> last_keyframe_at_;
  std::optional<Clock::time_point> stall_deadline_;
  uint8_t reopen_attempts_ = 0;
  // Once set, the session is ending: no open waits for a display any more
  // and nothing is blamed on the video.
  bool writing_stopped_ = false;
};

}  // namespace corvane
