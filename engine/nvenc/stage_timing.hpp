#pragma once
// Where an NVENC frame spends its time, for whoever tunes the pipeline:
// with CORVANE_KMS_STAGES starting with "1", every stage's duration is
// collected and, about every five seconds, one line of medians and 95th
// percentiles goes to standard error. Switched off it costs nothing.
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/cursor_tracker.hpp"

namespace corvane {

enum class Stage { pace, grab, cursor, draw, copy, encode, total };

// CORVANE_KMS_STAGES's value (null: unset) switches timing on.
bool stage_timing_wanted(const char* value);

// The element at min(floor(n x p), n - 1) of the sorted samples; 0 for none.
double stage_percentile(std::vector<double> samples, double p);

class StageTiming {
 public:
  StageTiming(bool enabled, MonotonicNanoseconds now = steady_nanoseconds, std::FILE* out = stderr);

  bool enabled() const { return enabled_; }
  // A frame starts: the mark is set.
  void start_frame();
  // The time since the mark goes to stage; the mark moves to now.
  void mark(Stage stage);
  // The "total" sample, from the frame's start.
  void end_frame();
  // Writes the line and starts a new window once more than five seconds
  // have passed since the window began.
  void report_when_due();

 private:
  static constexpr size_t stage_count = 7;
  bool enabled_;
  MonotonicNanoseconds now_;
  std::FILE* out_;
  int64_t window_start_ = 0;
  int64_t frame_start_ = 0;
  int64_t mark_ = 0;
  std::array<std::vector<double>, stage_count> samples_;
};

}  // namespace corvane
