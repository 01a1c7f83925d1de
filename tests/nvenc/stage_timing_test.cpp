// The NVENC stage report: when it is on, what one window's line says, and
// that it comes about every five seconds.
#include "engine/nvenc/stage_timing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace corvane {
namespace {

TEST(StageTiming, OnOnlyWhenTheVariableStartsWithOne) {
  struct Case {
    const char* value;
    bool on;
  };
  for (Case c : {Case{"1", true}, Case{"1yes", true}, Case{"10", true}, Case{"0", false},
                 Case{"yes", false}, Case{"", false}, Case{" 1", false}, Case{nullptr, false}}) {
    EXPECT_EQ(stage_timing_wanted(c.value), c.on) << (c.value ? c.value : "unset");
  }
}

TEST(StageTiming, PercentileIsTheSortedElementAtFloorNP) {
  struct Case {
    std::vector<double> samples;
    double p, value;
  };
  for (const Case& c : {Case{{}, 0.5, 0}, Case{{7}, 0.95, 7}, Case{{4, 1, 3, 2}, 0.5, 3},
                        Case{{4, 1, 3, 2}, 0.95, 4}, Case{{5, 4, 3, 2, 1}, 0.5, 3},
                        Case{std::vector<double>(19, 1.0), 0.95, 1}}) {
    EXPECT_EQ(stage_percentile(c.samples, c.p), c.value) << c.samples.size() << " at " << c.p;
  }
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_EQ(stage_percentile(twenty, 0.95), 20);  // index 19
  EXPECT_EQ(stage_percentile(twenty, 0.5), 11);   // index 10
}

// Simulated time and a file for the lines.
class StageWindow : public testing::Test {
 protected:
  StageWindow() : out_(std::tmpfile()) {}
  ~StageWindow() override { std::fclose(out_); }

  std::string written() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buffer[512];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, out_)) text.append(buffer, got);
    return text;
  }
  // One frame: each stage takes its milliseconds in order, then the
  // report is offered.
  void frame(StageTiming& timing, std::initializer_list<int64_t> stage_ms) {
    timing.start_frame();
    Stage stage = Stage::pace;
    for (int64_t ms : stage_ms) {
      now_ += ms * 1000000;
      timing.mark(stage);
      stage = static_cast<Stage>(static_cast<int>(stage) + 1);
    }
    timing.end_frame();
    timing.report_when_due();
  }

  int64_t now_ = 1'000'000'000;
  std::FILE* out_;
  MonotonicNanoseconds clock_ = [this] { return now_; };
};

TEST_F(StageWindow, OneLinePerFiveSecondsWithMediansAndP95) {
  StageTiming timing(true, clock_, out_);
  // 99 frames of 50 ms: 4.95 s is not yet past the window; the 100th
  // brings it to 5 s, one nanosecond past 4,999,999,999.
  for (int i = 0; i < 99; ++i) frame(timing, {30, 5, 1, 4, 2, 8});
  EXPECT_EQ(written(), "");
  frame(timing, {30, 5, 1, 4, 2, 8});
  EXPECT_EQ(written(),
            "kms nvenc stages 5.0s frames=100 fps=20.0 pace=30.00/30.00 grab=5.00/5.00 "
            "cursor=1.00/1.00 draw=4.00/4.00 copy=2.00/2.00 encode=8.00/8.00 "
            "total=50.00/50.00 (ms p50/p95)\n");
  // The lists start again: the next window shows only its own frames.
  for (int i = 0; i < 100; ++i) frame(timing, {10, 0, 0, 0, 0, 40});
  std::string both = written();
  ASSERT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
  EXPECT_NE(both.find("frames=100 fps=20.0 pace=10.00/10.00"), std::string::npos) << both;
}

TEST_F(StageWindow, AFrameCutShortLeavesItsLaterStagesEmpty) {
  StageTiming timing(true, clock_, out_);
  timing.start_frame();
  now_ += 6'000'000'000;
  timing.mark(Stage::pace);
  timing.report_when_due();
  EXPECT_EQ(written(),
            "kms nvenc stages 6.0s frames=0 fps=0.0 pace=6000.00/6000.00 grab=0.00/0.00 "
            "cursor=0.00/0.00 draw=0.00/0.00 copy=0.00/0.00 encode=0.00/0.00 "
            "total=0.00/0.00 (ms p50/p95)\n");
}

TEST_F(StageWindow, SwitchedOffWritesNothingAndNeverReadsTheClock) {
  int reads = 0;
  StageTiming timing(
      false, [&] { return ++reads, now_; }, out_);
  for (int i = 0; i < 200; ++i) frame(timing, {30, 5, 1, 4, 2, 8});
  EXPECT_EQ(written(), "");
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace corvane
