#pragma once
// What `corvane --capture-test` was asked to do, read from its arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "system/clock.hpp"

namespace corvane {

// A span of time as typed: up to 2^64 seconds, to the nanosecond.
struct TimeSpan {
  uint64_t seconds = 0;
  uint32_t nanos = 0;  // below one second

  // Whether this much time has gone by; spans beyond the clock's reach
  // never pass.
  bool reached_by(Clock::duration elapsed) const;
  friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

struct Retarget {
  TimeSpan after;
  uint32_t kbps = 0;
};

struct CaptureTestOptions {
  std::string out;
  TimeSpan duration;
  std::optional<Retarget> retarget;
  std::optional<std::string> display;
  bool hevc = false;
};

// A decimal number of seconds (sign, exponent, inf and nan are read, then
// the negative, infinite, not-a-number and too large are refused),
// rounded to the nearest nanosecond.
std::optional<TimeSpan> read_seconds(const std::string& text);

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> read_kbps(const std::string& text);

// 10s, 2.5s, 250ms, 1.5µs, 0ns: the largest unit that keeps a whole
// number in front, with every non-zero fractional digit.
std::string compact_time(const TimeSpan& span);

// The whole argument list, --capture-test first.
Result<CaptureTestOptions> read_capture_test_args(const std::vector<std::string>& args);

}  // namespace corvane
