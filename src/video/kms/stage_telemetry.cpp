/*
 * Gathers per-frame counters and timing samples into a window that maybe_report closes once it is
 * five whole seconds old, logging one line and starting afresh. record_frame and count_idle feed
 * the window; samples go into five lists capped per window, and summarize sorts a copy of each to
 * give p50, p95 and max.
 */
#include "video/kms/stage_telemetry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "log.hpp"

namespace corvane {
namespace {

// At 120 frames a second a window holds about 600; the rest of a longer
// window is not needed for its spread.
constexpr size_t samples_per_window = 1024;
constexpr std::chrono::seconds report_every{5};

float seconds_of(Clock::duration length) {
  // Splitting off whole seconds before converting keeps the fraction's precision, which one float
  // of total nanoseconds would lose for long lengths.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(length);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(length - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanoseconds.count()) / 1e9f;
}

float milliseconds_of(Clock::duration length) { return seconds_of(length) * 1000.0f; }

std::string fixed(float value, int decimals) {
  char text[64];
  // The decimals come in as an argument to %.*f: fixed(6.8f, 2) gives "6.80".
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
  return text;
}

// The sample at a 1-based position, the position kept within the list.
float at_position(const std::vector<float>& sorted, float position) {
  // Rounds the position up, then clamps to 1..size; with 10 samples p95 is position 9.5, index 10,
  // sorted[9]. The list must not be empty, which summarize checks first.
  size_t index = static_cast<size_t>(std::ceil(position));
  index = std::clamp<size_t>(index, 1, sorted.size());
  return sorted[index - 1];
}

}  // namespace

StageTelemetry::StageTelemetry(Clock& clock) : clock_(clock), window_start_(clock.now()) {
  for (auto* list : {&samples_.cap, &samples_.conv, &samples_.enc, &samples_.usb, &samples_.gap}) {
    // Reserving a full window up front means push does not grow the lists mid-window, and clear in
    // start_window keeps that capacity.
    list->reserve(samples_per_window);
  }
}

void StageTelemetry::record_frame(Clock::time_point period_start, Clock::duration send_time,
                                  uint64_t bytes, bool keyframe) {
  const auto now = clock_.now();
  ++fresh_;
  if (keyframe) ++kf_;
  bytes_ += bytes;
  // Only the first frame ever has no predecessor; last_frame_at_ survives start_window, so a
  // window's first gap spans the boundary.
  if (last_frame_at_) push(samples_.gap, milliseconds_of(now - *last_frame_at_));
  last_frame_at_ = now;
  // The engine does not tell this side how long grabbing and converting took.
  push(samples_.cap, 0.0f);
  push(samples_.conv, 0.0f);
  // Encode time is what remains of the period after sending: a period begun 12 ms ago with 3 ms of
  // send gives 9 ms.
  push(samples_.enc, milliseconds_of(now - period_start - send_time));
  push(samples_.usb, milliseconds_of(send_time));
}

void StageTelemetry::count_idle() { ++idle_; }

void StageTelemetry::maybe_report() {
  const auto elapsed = clock_.now() - window_start_;
  // Truncation to whole seconds means 4.9 s elapsed does not report yet.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < report_every) return;
  const float window = seconds_of(elapsed);
  // Counts fresh and cursor frames over the exact window length: 300 frames over 5.0 s gives 60.0.
  const float fps = static_cast<float>(fresh_ + cursor_) / window;
  // Bytes to kilobits: 1250000 bytes over 5 s is 10000000 bits, 2000 kbps.
  const float kbps = static_cast<float>(bytes_) * 8.0f / window / 1000.0f;
  log_line("stage window=" + fixed(window, 1) + "s fresh=" + std::to_string(fresh_) +
           " cursor=" + std::to_string(cursor_) + " idle=" + std::to_string(idle_) +
           " capped=" + std::to_string(capped_) + " late=" + std::to_string(late_) +
           " kf=" + std::to_string(kf_) + " fps=" + fixed(fps, 1) + " kbps=" + fixed(kbps, 0) +
           " cap" + summarize(samples_.cap) + " conv" + summarize(samples_.conv) + " enc" +
           summarize(samples_.enc) + " usb" + summarize(samples_.usb) + " gap" +
           summarize(samples_.gap));
  start_window();
}

void StageTelemetry::push(std::vector<float>& list, float sample) {
  // Samples past 1024 in a window are dropped, so the spread covers only that window's earliest
  // frames.
  if (list.size() < samples_per_window) list.push_back(sample);
}

void StageTelemetry::start_window() {
  for (auto* list : {&samples_.cap, &samples_.conv, &samples_.enc, &samples_.usb, &samples_.gap}) {
    list->clear();
  }
  fresh_ = cursor_ = idle_ = capped_ = late_ = kf_ = 0;
  bytes_ = 0;
  window_start_ = clock_.now();
}

std::string summarize(std::vector<float> samples) {
  // Returns before sorting so at_position never sees an empty list.
  if (samples.empty()) return "[-]";
  // The parameter is taken by value, so sorting leaves the caller's lists in arrival order.
  std::sort(samples.begin(), samples.end());
  const float count = static_cast<float>(samples.size());
  return "[p50=" + fixed(at_position(samples, 0.5f * count), 2) +
         " p95=" + fixed(at_position(samples, 0.95f * count), 2) +
         " max=" + fixed(samples.back(), 2) + "]";
}

}  // namespace corvane
