#pragma once
// The frame deadline of a capture session: one frame per interval of
// 1,000,000 / fps microseconds on the monotonic clock, never a burst of
// catch-up frames after a late one.
#include <chrono>

namespace corvane {

// Where the pacer reads the time and sleeps; tests hand in simulated time.
class PacerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~PacerClock() = default;
  virtual time_point now() = 0;
  // Returns at or after deadline, also when a signal interrupts the sleep.
  virtual void sleep_until(time_point deadline) = 0;
};

// The monotonic clock with real sleeping.
PacerClock& monotonic_pacer_clock();

class FramePacer {
 public:
  using time_point = PacerClock::time_point;

  // The first frame is due at once.
  explicit FramePacer(int fps, PacerClock& clock = monotonic_pacer_clock());

  // Sleeps until the current deadline when it lies ahead, then sets the
  // next one an interval later, or to now when that is already past.
  void wait();

  // A new frame rate only ever brings the next frame closer.
  void set_rate(int fps);

  std::chrono::microseconds interval() const { return interval_; }
  time_point deadline() const { return deadline_; }

 private:
  PacerClock* clock_;
  std::chrono::microseconds interval_;
  time_point deadline_;
};

}  // namespace corvane
