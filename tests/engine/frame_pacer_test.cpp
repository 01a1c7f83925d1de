#include "engine/frame_pacer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using time_point = PacerClock::time_point;

// Time moves only when the pacer sleeps or the test says so.
class SimulatedClock final : public PacerClock {
 public:
  time_point now() override { return now_; }
  void sleep_until(time_point deadline) override {
    sleeps.push_back(deadline);
    if (deadline > now_) now_ = deadline;
  }
  void advance(std::chrono::microseconds by) { now_ += by; }

  std::vector<time_point> sleeps;

 private:
  time_point now_ = time_point(100s);
};

TEST(FramePacer, FirstFrameIsDueAtOnceThenOneIntervalApart) {
  SimulatedClock clock;
  time_point start = clock.now();
  FramePacer pacer(30, clock);
  EXPECT_EQ(pacer.interval(), 33333us);
  pacer.wait();
  EXPECT_TRUE(clock.sleeps.empty());
  pacer.wait();
  pacer.wait();
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[0], start + 33333us);
  EXPECT_EQ(clock.sleeps[1], start + 66666us);
}

TEST(FramePacer, FrameTimeSpentIsNotAddedToTheInterval) {
  SimulatedClock clock;
  time_point start = clock.now();
  FramePacer pacer(50, clock);
  pacer.wait();
  clock.advance(15ms);  // encoding the frame
  pacer.wait();
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], start + 20ms);
}

TEST(FramePacer, LateFrameCausesNoBurst) {
  SimulatedClock clock;
  FramePacer pacer(30, clock);
  pacer.wait();
  clock.advance(1s);  // a stall of thirty intervals
  time_point resumed = clock.now();
  pacer.wait();
  pacer.wait();
  pacer.wait();
  // One frame for the stall, the next due at once, then paced again:
  // not thirty frames in a row.
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], resumed + 33333us);
}

TEST(FramePacer, RateChangePullsTheDeadlineInButNeverPushesItOut) {
  SimulatedClock clock;
  time_point start = clock.now();
  FramePacer pacer(10, clock);
  pacer.wait();
  EXPECT_EQ(pacer.deadline(), start + 100ms);

  pacer.set_rate(5);  // longer interval: the next frame stays where it was
  EXPECT_EQ(pacer.interval(), 200ms);
  EXPECT_EQ(pacer.deadline(), start + 100ms);

  clock.advance(10ms);
  pacer.set_rate(50);  // shorter interval: due one new interval from now
  EXPECT_EQ(pacer.interval(), 20ms);
  EXPECT_EQ(pacer.deadline(), start + 30ms);
  pacer.wait();
  EXPECT_EQ(clock.sleeps.back(), start + 30ms);
  EXPECT_EQ(pacer.deadline(), start + 50ms);
}

TEST(FramePacer, IntervalIsTheIntegerQuotient) {
  SimulatedClock clock;
  EXPECT_EQ(FramePacer(7, clock).interval(), 142857us);
  EXPECT_EQ(FramePacer(120, clock).interval(), 8333us);
}

void ignore_signal(int) {}

// A signal during the sleep does not end the frame period early.
TEST(FramePacer, SleepIsResumedAfterASignal) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  PacerClock& clock = monotonic_pacer_clock();
  time_point deadline = clock.now() + 150ms;
  pthread_t sleeper = ::pthread_self();
  std::thread interrupter([sleeper] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(10ms);
      ::pthread_kill(sleeper, SIGUSR1);
    }
  });
  clock.sleep_until(deadline);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace corvane
