/*
 * Paces capture frames against a moving deadline. FramePacer keeps the next due time and the
 * interval between frames. It reads the time and sleeps through a PacerClock, which is the
 * process-wide monotonic clock unless the caller passes another.
 */
#include "engine/frame_pacer.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>

namespace corvane {
namespace {

std::chrono::microseconds interval_of(int fps) {
  // An fps of zero or below is read as 1, so the division never divides by zero. The integer
  // division gives 1,000,000 µs at fps 0 and 16,666 µs at fps 60.
  return std::chrono::microseconds(1'000'000 / std::max(fps, 1));
}

class MonotonicPacerClock final : public PacerClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }

  // An absolute sleep: a signal only restarts it, it never shortens or
  // stretches the wait. steady_clock is CLOCK_MONOTONIC.
  void sleep_until(time_point deadline) override {
    auto since_epoch = deadline.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec until{};
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    // clock_nanosleep returns the error number itself rather than setting errno, so comparing its
    // result with EINTR is the retry test. Any other error ends the wait.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
};

}  // namespace

PacerClock& monotonic_pacer_clock() {
  static MonotonicPacerClock clock;
  return clock;
}

FramePacer::FramePacer(int fps, PacerClock& clock)
    : clock_(&clock), interval_(interval_of(fps)), deadline_(clock.now()) {}

void FramePacer::wait() {
  if (deadline_ > clock_->now()) clock_->sleep_until(deadline_);
  deadline_ += interval_;
  time_point now = clock_->now();
  // Say the deadline is 50 ms behind at 60 fps. It is reset to now, so the next wait returns at
  // once and the one after sleeps a full interval, with no catch-up burst.
  if (deadline_ < now) deadline_ = now;
}

void FramePacer::set_rate(int fps) {
  interval_ = interval_of(fps);
  // Going from 1 fps to 60 fps with the deadline nearly 1 s ahead moves it to now + 16,666 µs.
  // Lowering the rate keeps the nearer deadline.
  deadline_ = std::min(deadline_, clock_->now() + interval_);
}

}  // namespace corvane
