#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "stream_summary.hpp"
#include "system/unique_fd.hpp"
#include "video_options.hpp"
#include "wire/catalogue.hpp"

namespace corvane::lab {

// The KVM's video side: it answers each video.state that offers video with
// its video.config, logs every video.status, keeps every access unit (its
// Annex-B data in the stream file, a line with its flags, capture time and
// arrival time) and runs the scripted actions at their times after the
// first access unit. receive() runs on the bulk OUT reader's thread,
// run_script() on a thread of its own; summary() once both have ended.
class VideoKvm {
 public:
  using Send = std::function<void(MessageId, std::vector<uint8_t>)>;

  // Opens (creates or truncates) the stream file, if one is named.
  static Result<std::unique_ptr<VideoKvm>> create(VideoOptions options, Send send);

  // One channel 1 frame as it arrived, at received_us on the monotonic clock.
  void receive(uint16_t type, std::span<const uint8_t> payload, int64_t received_us);
  // Runs the script until it is done or stop is requested.
  void run_script(std::stop_token stop);
  // Waits for the first access unit; false when stopped first.
  bool wait_for_first_unit(std::stop_token stop);
  std::string summary() const { return summary_.text(); }

  VideoKvm(VideoOptions options, Send send, UniqueFd stream);

 private:
  void on_state(std::span<const uint8_t> payload);
  void on_status(std::span<const uint8_t> payload);
  void on_access_unit(std::span<const uint8_t> payload, int64_t received_us);
  void note_keyframe(int64_t received_us);
  void act(const ScriptedAction& action);
  void send_config(const VideoConfig& config, const std::string& why);

  const VideoOptions options_;
  const Send send_;
  UniqueFd stream_;
  StreamSummary summary_;  // the reader's

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::chrono::steady_clock::time_point> first_unit_at_;
  VideoConfig config_;  // as last sent
  std::optional<int64_t> keyframe_requested_us_;
};

// Now on the monotonic clock, in microseconds: the clock of corvane's
// capture times.
int64_t monotonic_microseconds();

}  // namespace corvane::lab
