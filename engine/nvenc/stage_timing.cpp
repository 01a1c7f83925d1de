/*
 * Collects per-stage frame durations and periodically writes their medians and 95th percentiles as
 * one line. start_frame sets the mark, each mark call records the time since the previous mark
 * under its stage, end_frame records the whole frame under total, and report_when_due writes and
 * clears the window; every call returns at once when timing is off.
 */
#include "engine/nvenc/stage_timing.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

namespace corvane {
namespace {

constexpr const char* stage_names[] = {"pace", "grab", "cursor", "draw", "copy", "encode", "total"};
// One nanosecond under five seconds, so the test below reports once at least 5,000,000,000 ns have
// passed.
constexpr int64_t window_ns = 4'999'999'999;

template <class... Values>
std::string formatted(const char* format, Values... values) {
  char text[128];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

double milliseconds(int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1000000; }

}  // namespace

bool stage_timing_wanted(const char* value) {
  return value && std::string_view(value).starts_with("1");
}

// Taken by value because it sorts. With ten samples, p = 0.95 gives floor(9.5) = 9, the largest; p
// = 0.5 gives index 5, the upper of the two middle ones.
double stage_percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<size_t>(std::floor(static_cast<double>(samples.size()) * p));
  return samples[std::min(index, samples.size() - 1)];
}

StageTiming::StageTiming(bool enabled, MonotonicNanoseconds now, std::FILE* out)
    : enabled_(enabled), now_(std::move(now)), out_(out) {
  if (enabled_) window_start_ = now_();
}

void StageTiming::start_frame() {
  if (!enabled_) return;
  frame_start_ = mark_ = now_();
}

void StageTiming::mark(Stage stage) {
  if (!enabled_) return;
  int64_t now = now_();
  samples_[static_cast<size_t>(stage)].push_back(milliseconds(now - mark_));
  mark_ = now;
}

void StageTiming::end_frame() {
  if (!enabled_) return;
  samples_[static_cast<size_t>(Stage::total)].push_back(milliseconds(now_() - frame_start_));
}

void StageTiming::report_when_due() {
  if (!enabled_) return;
  int64_t now = now_();
  int64_t elapsed = now - window_start_;
  if (elapsed <= window_ns) return;
  double seconds = static_cast<double>(elapsed) / 1e9;
  // Frames count end_frame calls; 150 of them over 5.02 s give fps=29.9.
  size_t frames = samples_[static_cast<size_t>(Stage::total)].size();
  // Built whole and written with one call, so no other thread's line lands
  // inside it.
  std::string line = formatted("kms nvenc stages %.1fs frames=%zu fps=%.1f", seconds, frames,
                               static_cast<double>(frames) / seconds);
  for (size_t stage = 0; stage < stage_count; ++stage) {
    line += formatted(" %s=%.2f/%.2f", stage_names[stage], stage_percentile(samples_[stage], 0.5),
                      stage_percentile(samples_[stage], 0.95));
  }
  line += " (ms p50/p95)\n";
  std::fprintf(out_, "%s", line.c_str());
  std::fflush(out_);
  for (auto& samples : samples_) samples.clear();
  window_start_ = now;
}

}  // namespace corvane
