// The capture test end to end in this process: the fake capture library's
// painted frames through the real software encoder into a file that
// FFmpeg's ffprobe must read back; and the failures of each step.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine/decoded_video.hpp"
#include "engine/engine.h"
#include "loop/stderr_capture.hpp"
#include "support/program.hpp"
#include "video/capture_test/capture_test.hpp"
#include "video/capture_test/capture_test_options.hpp"
#include "video/display_fixture.hpp"
#include "video/kms/bit_rate.hpp"
#include "video/kms/device_probe.hpp"

namespace corvane {
namespace {

using test::StderrCapture;

// The capture test's own lines, without the prefix.
std::vector<std::string> test_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  const std::string prefix = "capture-test: ";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  return std::ranges::any_of(lines, [&](const auto& line) { return line.starts_with(start); });
}

struct Summary {
  uint64_t units = 0, keyframes = 0, bytes = 0;
};

Summary summary_of(const std::vector<std::string>& lines) {
  Summary summary;
  for (const auto& line : lines) {
    unsigned long long units, keyframes, bytes;
    if (std::sscanf(line.c_str(), "%llu access units (%llu keyframes), %llu bytes", &units,
                    &keyframes, &bytes) == 3) {
      summary = {units, keyframes, bytes};
    }
  }
  return summary;
}

// codec_name,width,height,frames as ffprobe decodes them.
std::string probed(const std::filesystem::path& file) {
  auto result = test::run_program(
      {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
       "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0",
       file.string()},
      {.env = {"PATH=/usr/bin:/bin"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

class CaptureTest : public test::DisplayFixture {
 protected:
  void SetUp() override {
    DisplayFixture::SetUp();
    ::unsetenv("CORVANE_ENCODER");
    fake->frame.width = 320;
    fake->frame.height = 240;
    fake->frame.moving = true;
    std::filesystem::create_directories(root() / "dev/dri");
    std::ofstream(root() / "dev/dri/card0");
    add_fake_display(card("card0"), fake_display(1, 101, "HDMI-A-1", 320, 240));
    out = root() / "out.h264";
  }
  void TearDown() override { ::unsetenv("CORVANE_KMS_STAGES"); }

  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "--capture-test");
    CaptureTestMachine machine;
    machine.root = root();
    machine.backends = BackendTables{nullptr, nullptr, &software_backend};
    machine.probe = [this] { return probe.probe(); };
    StderrCapture err;
    int status = run_capture_test(args, machine);
    err_text = err.text();
    lines = test_lines(err_text);
    return status;
  }

  DeviceProbe probe{BackendTables{nullptr, nullptr, &software_backend}, root()};
  std::filesystem::path out;
  std::string err_text;
  std::vector<std::string> lines;
};

TEST_F(CaptureTest, StreamsTheKvmDisplayIntoAFileFfmpegReads) {
  kvm_edid("card0-HDMI-A-1");
  ASSERT_EQ(run({out.string(), "1", "--capture-test-retarget-after", "0", "500"}), 0);
  const std::string status_start =
      "s video.status 320x240 stream_reset=true default_kbps=" +
      std::to_string(default_kbps(320, 240)) + " target_kbps=0 maximum_fps=0";
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "probe found /dev/dri/card0 (Vaapi, libx264)");
  EXPECT_EQ(lines[1], "capturing card0-HDMI-A-1 at 320x240 for 1s into " + out.string());
  EXPECT_TRUE(lines[2].ends_with(status_start)) << lines[2];
  EXPECT_EQ(lines[3], "configured at " + std::to_string(default_kbps(320, 240)) + " kbps");
  EXPECT_EQ(lines[4], "0ns in, retargeting to 500 kbps");
  // The software encoder changes its bit rate in place; the KVM is told
  // the new target without a reset.
  EXPECT_TRUE(lines[5].ends_with("stream_reset=false default_kbps=" +
                                 std::to_string(default_kbps(320, 240)) +
                                 " target_kbps=500 maximum_fps=0"))
      << lines[5];
  EXPECT_EQ(lines[6], "retarget done, stream_reset=false");
  EXPECT_TRUE(std::ranges::any_of(lines, [](const auto& line) {
    return line.find("s keyframe, ") != std::string::npos;
  }));

  Summary summary = summary_of(lines);
  EXPECT_GT(summary.units, 0u);
  EXPECT_EQ(summary.keyframes, 1u);
  EXPECT_EQ(summary.bytes, std::filesystem::file_size(out));
  EXPECT_EQ(probed(out), "h264,320,240," + std::to_string(summary.units));
}

// Every picture in the file is the screen that was captured, cursor
// included, as a real decoder sees it.
TEST_F(CaptureTest, TheFileDecodesToTheScreenWithItsCursor) {
  fake->frame.moving = false;
  fake->cursor = FakeCursor{0, 40, 30, 32, 24, 1};
  ASSERT_EQ(run({out.string(), "0.5", "--capture-test-display", "card0-HDMI-A-1"}), 0);
  const auto raw = root() / "out.yuv";
  auto converted = test::run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", out.string(), "-f",
                                      "rawvideo", "-pix_fmt", "yuv420p", raw.string()},
                                     {.env = {"PATH=/usr/bin:/bin"}});
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  const test::Picture want = test::expected_picture(fake->frame, fake->cursor);
  const size_t luma = 320 * 240, chroma = luma / 4;
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> frame(luma + 2 * chroma);
  int pictures = 0;
  while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
    ++pictures;
    std::vector<uint8_t> y(frame.begin(), frame.begin() + luma);
    std::vector<uint8_t> u(frame.begin() + luma, frame.begin() + luma + chroma);
    EXPECT_GE(test::psnr(y, want.y, 320, {0, 0, 320, 240}), 35.0) << "picture " << pictures;
    EXPECT_GE(test::psnr(y, want.y, 320, {40, 30, 72, 54}), 35.0) << "cursor, picture " << pictures;
    EXPECT_GE(test::psnr(u, want.u, 160, {0, 0, 160, 120}), 35.0) << "picture " << pictures;
  }
  EXPECT_GT(pictures, 0);
  EXPECT_EQ(pictures, static_cast<int>(summary_of(lines).units));
}

TEST_F(CaptureTest, HevcIsNamedInTheProbeLineAndWritten) {
  ASSERT_EQ(run({out.string(), "0.5", "--capture-test-display", "card0-HDMI-A-1",
                 "--capture-test-h265"}),
            0);
  EXPECT_EQ(lines.at(0), "probe found /dev/dri/card0 (Vaapi, libx265)");
  EXPECT_FALSE(has_line_starting(lines, "retarget"));
  EXPECT_EQ(probed(out), "hevc,320,240," + std::to_string(summary_of(lines).units));
}

// No time at all still configures and announces the session, and the
// summary's rates are zeros, not a division by zero.
TEST_F(CaptureTest, ZeroSecondsConfiguresAndEndsAtOnce) {
  ASSERT_EQ(run({out.string(), "0", "--capture-test-display", "card0-HDMI-A-1",
                 "--capture-test-retarget-after", "0", "900"}),
            0);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "capturing card0-HDMI-A-1 at 320x240 for 0ns into " + out.string());
  EXPECT_TRUE(lines[2].find("video.status 320x240 stream_reset=true") != std::string::npos);
  // Configuring takes its time, which the summary counts.
  EXPECT_TRUE(lines[4].starts_with("0 access units (0 keyframes), 0 bytes in ")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with("s: 0.0 fps, 0 kbps")) << lines[4];
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
}

TEST_F(CaptureTest, FailuresBeforeStreamingOpenNoSessionAndWriteNoSummary) {
  struct Case {
    std::vector<std::string> args;
    std::string failure;
  };
  const std::string no_dir = (root() / "missing/out.h264").string();
  const Case cases[] = {
      {{no_dir, "1", "--capture-test-display", "card0-HDMI-A-1"}, "No such file or directory"},
      {{out.string(), "1", "--capture-test-display", "card0-DP-9"},
       "display card0-DP-9 is not online"},
      // Without a KVM's EDID nothing is chosen.
      {{out.string(), "1"},
       "no display to capture (card0-HDMI-A-1=320x240 origin=(0, 0) primary=true "
       "online=true); name one with --capture-test-display"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 1) << c.failure;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.failure);
    // A session opened for streaming is always announced.
    EXPECT_EQ(err_text.find("video.status"), std::string::npos) << c.failure;
    EXPECT_FALSE(has_line_starting(lines, "configured")) << c.failure;
    EXPECT_EQ(err_text.find(" access units ("), std::string::npos) << c.failure;
  }
  EXPECT_FALSE(std::filesystem::exists(no_dir));
}

TEST_F(CaptureTest, ProbeFailureNamesItsKind) {
  std::filesystem::remove(root() / "dev/dri/card0");
  EXPECT_EQ(run({out.string(), "1"}), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "KMS capture probe failed: no DRM device to capture from");
}

// A full disk: the writer's failure is reported as it happens and ends the
// loop long before its time; the summary still comes.
TEST_F(CaptureTest, AWriteFailureEndsTheTestAfterItsSummary) {
  fake->frame.width = 640;
  fake->frame.height = 480;
  EXPECT_EQ(run({"/dev/full", "600", "--capture-test-display", "card0-HDMI-A-1"}), 1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "writing the stream failed");
  EXPECT_TRUE(lines[lines.size() - 2].find(" access units (") != std::string::npos)
      << lines[lines.size() - 2];
  EXPECT_NE(err_text.find("USB writer failed: No space left on device\n"), std::string::npos);
}

// Units small enough to stay in the write buffer fail only at its last
// flush, which is reported without failing the test.
TEST_F(CaptureTest, AFailedLastFlushIsOnlyReported) {
  fake->frame.width = 64;
  fake->frame.height = 32;
  ASSERT_EQ(run({"/dev/full", "0.05", "--capture-test-display", "card0-HDMI-A-1"}), 0);
  Summary summary = summary_of(lines);
  ASSERT_GT(summary.bytes, 0u);
  ASSERT_LT(summary.bytes, 8192u);
  EXPECT_EQ(lines.back(), "could not write the stream: No space left on device");
  EXPECT_TRUE(lines[lines.size() - 2].find(" access units (") != std::string::npos);
}

TEST(CaptureTestTimes, ReadsAndPrintsSpansToTheNanosecond) {
  struct Case {
    const char* typed;
    const char* compact;
  };
  const Case cases[] = {
      {"10", "10s"},          {"1e1", "10s"},       {"2.5", "2.5s"},
      {"2.000000001", "2.000000001s"},            {"0.25", "250ms"},
      {"0.0000015", "1.5µs"}, {"1e-9", "1ns"},     {"4e-10", "0ns"},
      {"-0", "0ns"},          {"+0.999999999", "999.999999ms"},
      {"0.9999999996", "1s"},
  };
  for (const auto& c : cases) {
    auto span = read_seconds(c.typed);
    ASSERT_TRUE(span) << c.typed;
    EXPECT_EQ(compact_time(*span), c.compact) << c.typed;
  }
  for (const char* bad : {"", "+", "+-1", "1s", "0x1p3", "-inf", "1e20", "nan"}) {
    EXPECT_FALSE(read_seconds(bad)) << bad;
  }
  EXPECT_EQ(read_kbps("+0500"), 500u);
  for (const char* bad : {"", "+", "++1", "-0", " 1", "1 ", "4294967296"}) {
    EXPECT_FALSE(read_kbps(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane
