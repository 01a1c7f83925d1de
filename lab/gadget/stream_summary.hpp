#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::lab {

// What the KVM made of the access units it received: how many, how fast,
// how big, how many key frames, and how long each took from its capture on
// the computer to its arrival here (both on the monotonic clock).
class StreamSummary {
 public:
  void add(uint64_t size, bool keyframe, int64_t pts_us, int64_t received_us);

  uint64_t frames() const { return latencies_us_.size(); }
  // "video summary: frames=N seconds=S fps=F kbps=K key_frames=N
  // latency_p50_ms=L latency_p95_ms=L"; rates need two arrivals, latencies one.
  std::string text() const;

 private:
  uint64_t bytes_ = 0;
  uint64_t keyframes_ = 0;
  std::optional<int64_t> first_received_us_;
  int64_t last_received_us_ = 0;
  std::vector<int64_t> latencies_us_;
};

// The nearest-rank percentile (0 < percent <= 100) of values; none when empty.
std::optional<int64_t> percentile(std::vector<int64_t> values, unsigned percent);

}  // namespace corvane::lab
