/*
 * Sums bytes and key frames for each access unit, keeps its first and last arrival times and each
 * unit's latency (arrival minus capture time), and from these text() builds one key=value line
 * with duration, frame rate, bitrate and the median and 95th nearest-rank latency percentiles.
 */
#include "stream_summary.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane::lab {
namespace {

// A figure with one decimal, in a line a script can cut apart.
std::string decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string milliseconds(std::optional<int64_t> microseconds) {
  return microseconds ? decimal(static_cast<double>(*microseconds) / 1000.0) : "none";
}

}  // namespace

void StreamSummary::add(uint64_t size, bool keyframe, int64_t pts_us, int64_t received_us) {
  bytes_ += size;
  if (keyframe) ++keyframes_;
  if (!first_received_us_) first_received_us_ = received_us;
  last_received_us_ = received_us;
  latencies_us_.push_back(received_us - pts_us);
}

std::string StreamSummary::text() const {
  std::string rates = "seconds=none fps=none kbps=none";
  // Rates need at least two frames and a positive span between the first and last arrivals;
  // otherwise the none placeholders stay.
  if (first_received_us_ && frames() >= 2 && last_received_us_ > *first_received_us_) {
    double seconds = static_cast<double>(last_received_us_ - *first_received_us_) / 1e6;
    // Between the first arrival and the last, one frame fewer was delivered.
    double fps = static_cast<double>(frames() - 1) / seconds;
    double kbps = static_cast<double>(bytes_) * 8.0 / 1000.0 / seconds;
    rates = "seconds=" + decimal(seconds) + " fps=" + decimal(fps) + " kbps=" + decimal(kbps);
  }
  return "video summary: frames=" + std::to_string(frames()) + " " + rates +
         " key_frames=" + std::to_string(keyframes_) +
         " latency_p50_ms=" + milliseconds(percentile(latencies_us_, 50)) +
         " latency_p95_ms=" + milliseconds(percentile(latencies_us_, 95));
}

std::optional<int64_t> percentile(std::vector<int64_t> values, unsigned percent) {
  if (values.empty()) return std::nullopt;
  // Rank ceil(percent / 100 * n), counted from 1.
  size_t rank = (values.size() * percent + 99) / 100;
  size_t index = std::max<size_t>(rank, 1) - 1;
  // nth_element works on the by-value copy, placing the index-th smallest value at index without
  // sorting the rest.
  std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(index));
  return values[index];
}

}  // namespace corvane::lab
