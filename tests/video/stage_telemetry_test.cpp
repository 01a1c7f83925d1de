// The stage line: its percentiles, its window of five whole seconds, the
// cap on samples, and what carries over from one window to the next.
#include "video/kms/stage_telemetry.hpp"

#include <gtest/gtest.h>

#include "loop/stderr_capture.hpp"
#include "support/simulated_clock.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// One case: name becomes the test's suffix, samples feed summarize, text is the exact expected
// string.
struct SummaryCase {
  const char* name;
  std::vector<float> samples;
  const char* text;
};

class Summary : public testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, PicksThePercentilesBySortedPosition) {
  EXPECT_EQ(summarize(GetParam().samples), GetParam().text);
}

// Percentiles are taken from the sorted samples: {3, 1} sorts to {1, 3}, giving p50=1 and p95=3;
// one to ten gives p50=5 and p95=10; values are printed to two decimals.
INSTANTIATE_TEST_SUITE_P(
    Cases, Summary,
    testing::Values(SummaryCase{"empty", {}, "[-]"},
                    SummaryCase{"one", {2.5f}, "[p50=2.50 p95=2.50 max=2.50]"},
                    SummaryCase{"two", {3.0f, 1.0f}, "[p50=1.00 p95=3.00 max=3.00]"},
                    SummaryCase{"ten_unsorted",
                                {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
                                "[p50=5.00 p95=10.00 max=10.00]"},
                    SummaryCase{"rounded_to_two_decimals",
                                {0.004f, 16.666f},
                                "[p50=0.00 p95=16.67 max=16.67]"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class StageWindow : public testing::Test {
 protected:
  // A frame period of 5 ms, 1 ms of it sending, then 5 ms until the next.
  void frame(bool keyframe = false, uint64_t bytes = 1000) {
    auto start = clock.now();
    clock.advance(5ms);
    // Recorded 5 ms after start with 1 ms of sending, which the report shows as enc=4.00 and
    // usb=1.00.
    telemetry.record_frame(start, 1ms, bytes, keyframe);
    clock.advance(5ms);
  }

  test::StderrCapture log;
  test::SimulatedClock clock;
  StageTelemetry telemetry{clock};
};

TEST_F(StageWindow, AnEmptyWindowReportsNothingSent) {
  clock.advance(5s);
  telemetry.maybe_report();
  EXPECT_EQ(log.text(),
            "stage window=5.0s fresh=0 cursor=0 idle=0 capped=0 late=0 kf=0 fps=0.0 kbps=0 "
            "cap[-] conv[-] enc[-] usb[-] gap[-]\n");
}

TEST_F(StageWindow, ReportsOnceFiveWholeSecondsHavePassed) {
  frame(true);
  frame();
  frame();
  telemetry.count_idle();
  // The three frames took 30 ms, so this stops one nanosecond short of five seconds after the
  // window began.
  clock.advance(5s - 30ms - 1ns);
  telemetry.maybe_report();
  EXPECT_EQ(log.text(), "");
  clock.advance(1ns);
  telemetry.maybe_report();
  // fps=0.6 is 3 frames over 5 s; kbps=5 is 3000 bytes, or 24000 bits, over 5 s, giving 4.8
  // rounded.
  EXPECT_EQ(log.text(),
            "stage window=5.0s fresh=3 cursor=0 idle=1 capped=0 late=0 kf=1 fps=0.6 kbps=5 "
            "cap[p50=0.00 p95=0.00 max=0.00] conv[p50=0.00 p95=0.00 max=0.00] "
            "enc[p50=4.00 p95=4.00 max=4.00] usb[p50=1.00 p95=1.00 max=1.00] "
            "gap[p50=10.00 p95=10.00 max=10.00]\n");
  // A second call at the same instant finds the fresh window too young to report.
  telemetry.maybe_report();
  EXPECT_EQ(log.count("stage window="), 1u) << "the next window has just begun";
}

// The first frame of a window still measures its gap from the last frame
// of the one before.
TEST_F(StageWindow, TheNextWindowStartsEmptyButKeepsTheLastFrame) {
  frame();
  clock.advance(5s);
  telemetry.maybe_report();
  clock.advance(40ms);
  frame();
  clock.advance(5s);
  telemetry.maybe_report();
  EXPECT_NE(log.text().find("fresh=1 cursor=0 idle=0 capped=0 late=0 kf=0"), std::string::npos);
  // Gaps run from start to start: the first frame started at 0, this one at 5 + 5 ms + 5 s + 40
  // ms, which is 5050 ms.
  EXPECT_NE(log.text().find("gap[p50=5050.00 p95=5050.00 max=5050.00]"), std::string::npos)
      << log.text();
}

TEST_F(StageWindow, CountsEveryFrameButSummarizesTheFirst1024) {
  // These 1024 frames fill the sample cap, all with enc=4.
  for (int i = 0; i < 1024; ++i) frame();
  for (int i = 0; i < 100; ++i) {
    auto start = clock.now();
    clock.advance(50ms);
    // These later frames would show enc=50 if summarized; fresh still counts them, giving 1124.
    telemetry.record_frame(start, 0ms, 1000, false);
  }
  clock.advance(5s);
  telemetry.maybe_report();
  EXPECT_NE(log.text().find("fresh=1124 "), std::string::npos);
  EXPECT_NE(log.text().find("enc[p50=4.00 p95=4.00 max=4.00]"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace corvane
