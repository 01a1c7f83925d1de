#include <gtest/gtest.h>
#include <signal.h>

#include "support/sandbox.hpp"

namespace corvane {
namespace {

test::ProgramOptions service_environment(std::vector<std::string> extra = {}) {
  extra.push_back("PATH=/nonexistent");
  return {.env = extra};
}

TEST(RunMode, EachShutdownSignalEndsTheServiceWithStatusZero) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    test::RunningProgram service({test::corvane_binary().string(), "--run"},
                                 service_environment());
    ASSERT_TRUE(service.wait_for_stderr("cannot update itself from the KVM\n"));
    service.send_signal(signal_number);
    auto result = service.finish();
    EXPECT_EQ(result.exit_code, 0) << signal_number;
    // What follows them is the run loop's report of the missing KVM.
    EXPECT_TRUE(result.err.starts_with(
        "corvane 0.4.5 running\n"
        "corvane: this installation cannot update itself from the KVM\n"))
        << result.err;
  }
}

TEST(RunMode, AnAppImageCanUpdateItselfSoNothingIsSaid) {
  test::RunningProgram service({test::corvane_binary().string(), "--run"},
                               service_environment({"APPIMAGE=/opt/apps/corvane.AppImage"}));
  ASSERT_TRUE(service.wait_for_stderr("running\n"));
  service.send_signal(SIGTERM);
  auto result = service.finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.err.starts_with("corvane 0.4.5 running\n")) << result.err;
  EXPECT_EQ(result.err.find("cannot update itself"), std::string::npos);
}

// The arguments are judged before anything is probed; arguments that pass
// get as far as the probe, which finds no capture library here.
TEST(CaptureTestMode, JudgesItsArgumentsAsAProgram) {
  const std::string usage =
      "capture-test: usage: corvane --capture-test OUT SECONDS [--capture-test-retarget-after "
      "SECONDS KBPS] [--capture-test-display NAME] [--capture-test-h265]\n";
  const std::string probe_failed = "capture-test: KMS capture probe failed: ";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or how it begins
  };
  const Case cases[] = {
      {{"--capture-test"}, usage},
      {{"--capture-test", "out.h264"}, usage},
      {{"--capture-test", "out.h264", "-1"}, "capture-test: -1 is not a number of seconds\n"},
      {{"--capture-test", "out.h264", "nan"}, "capture-test: nan is not a number of seconds\n"},
      {{"--capture-test", "out.h264", "inf"}, "capture-test: inf is not a number of seconds\n"},
      {{"--capture-test", "out.h264", "0x10"}, "capture-test: 0x10 is not a number of seconds\n"},
      {{"--capture-test", "out.h264", " 5"}, "capture-test:  5 is not a number of seconds\n"},
      {{"--capture-test", "out.h264", "18446744073709551616"},
       "capture-test: 18446744073709551616 is not a number of seconds\n"},
      {{"--capture-test", "out.h264", "5", "--help"}, usage},
      {{"--capture-test", "out.h264", "5", "--capture-test-retarget-after", "5", "abc"},
       "capture-test: abc is not a bitrate\n"},
      {{"--capture-test", "out.h264", "5", "--capture-test-retarget-after", "x", "-3"},
       "capture-test: -3 is not a bitrate\n"},
      {{"--capture-test", "out.h264", "5", "--capture-test-retarget-after", "x", "4294967296"},
       "capture-test: 4294967296 is not a bitrate\n"},
      {{"--capture-test", "out.h264", "5", "--capture-test-retarget-after", "x", "500"},
       "capture-test: x is not a number of seconds\n"},
      {{"--capture-test", "out.h264", "5", "--capture-test-retarget-after", "2"}, usage},
      {{"--capture-test", "out.h264", "5", "--capture-test-display"}, usage},
      {{"--capture-test", "out.h264", "5", "--capture-test-h265", "--capture-test-h265", "-"},
       usage},
      {{"--capture-test", "out.h264", "0"}, probe_failed},
      {{"--capture-test", "out.h264", "-0"}, probe_failed},
      {{"--capture-test", "out.h264", "1e1"}, probe_failed},
      {{"--capture-test", "out.h264", "+2.5", "--capture-test-retarget-after", "1", "+0500",
        "--capture-test-display", "card0-DP-1", "--capture-test-h265",
        "--capture-test-retarget-after", "9", "4294967295"},
       probe_failed},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{test::corvane_binary().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result =
        test::run_program(argv, service_environment({"CORVANE_SCANWELL_LIB=/nonexistent"}));
    std::string shown = c.args.back();
    EXPECT_EQ(result.exit_code, 1) << shown;
    EXPECT_EQ(result.out, "") << shown;
    if (c.err == probe_failed) {
      EXPECT_TRUE(result.err.starts_with(probe_failed)) << shown << ": " << result.err;
    } else {
      EXPECT_EQ(result.err, c.err) << shown;
    }
  }
}

}  // namespace
}  // namespace corvane
