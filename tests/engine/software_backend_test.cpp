// The software backend against the fake capture library: every packet is
// decoded with FFmpeg's decoder and compared with the picture the fake
// showed, cursor included.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/backend_choice.hpp"
#include "engine/decoded_video.hpp"
#include "engine/engine.h"
#include "engine/fake_scanwell.hpp"

namespace corvane {
namespace {

using test::decode;
using test::expected_picture;
using test::nal_types;
using test::Packet;
using test::Picture;
using test::psnr;
using test::Rect;

// Fourcc numbers for the fake to report; ar30 is written in decimal because that is how the
// refusal line prints a format.
constexpr uint32_t ar30 = 808669761;
constexpr uint32_t xb24 = 0x34324258;

// The fake, reset to one card with a lit 320x240 display and no cursor.
FakeScanwell& fresh_fake() {
  ::setenv("CORVANE_SCANWELL_LIB", FAKE_SCANWELL, 1);
  // Assigning a default FakeScanwell through the returned reference wipes every counter and
  // setting left by earlier tests.
  FakeScanwell& fake = fake_scanwell_at(FAKE_SCANWELL);
  fake = FakeScanwell{};
  // The 42 here matches the connector id that open() passes.
  add_fake_display(add_fake_device(fake, "/dev/dri/card0"), fake_display(42, 7, "HDMI-A-1"));
  // This text appears after "scanwell grab failed: " in the expected log lines below.
  std::strcpy(fake.error_text, "helper went away");
  fake.frame.width = 320;
  fake.frame.height = 240;
  return fake;
}

// Owns one open handle. result starts at -100, a value no case expects, so a test can see whether
// open wrote it. The destructor closes even a null handle, which CloseIgnoresNull covers.
struct Session {
  CaptureSession* handle = nullptr;
  int32_t result = -100;
  ~Session() { software_backend.close(handle); }
};

// The defaults are h264_vaapi at 30 fps and 8000 kbps; the 30 passed after kbps is fixed here.
void open(Session& session, const char* encoder = "h264_vaapi", int32_t fps = 30,
          int32_t kbps = 8000) {
  session.handle =
      software_backend.open("/dev/dri/card0", 42, encoder, fps, kbps, 30, &session.result);
}

int32_t encode(Session& session, std::vector<Packet>& packets, bool keyframe = false) {
  // Each packet the backend emits is added to packets, so repeated calls accumulate across frame
  // periods.
  return software_backend.encode_frame(session.handle, test::keep_packet, &packets, keyframe);
}

// Every frame and cursor the backend took has gone back to the library.
void expect_all_released(const FakeScanwell& fake) {
  // Matching counts mean no frame or cursor handed out by the fake is still held.
  EXPECT_EQ(fake.release_calls, fake.frames_given);
  EXPECT_EQ(fake.cursor_release_calls, fake.cursor_calls);
}

// name labels the test instance; cursor_x and cursor_y place the 32x24 cursor, possibly partly off
// the screen.
struct PictureCase {
  const char* name;
  const char* encoder;
  const char* decoder;
  uint32_t fourcc;
  int32_t cursor_x;
  int32_t cursor_y;
};

class SoftwarePicture : public testing::TestWithParam<PictureCase> {};

// Moving frames with a cursor: each decoded picture matches the scan-out
// of its grab with the cursor at its place, also where the cursor hangs
// over an edge, and top stays top.
TEST_P(SoftwarePicture, DecodedFramesMatchTheScanOutWithTheCursor) {
  const PictureCase& c = GetParam();
  FakeScanwell& fake = fresh_fake();
  fake.frame.fourcc = c.fourcc;
  fake.frame.moving = true;
  fake.cursor = FakeCursor{0, c.cursor_x, c.cursor_y, 32, 24, 1};
  Session session;
  open(session, c.encoder);
  ASSERT_EQ(session.result, 0);
  int32_t width = 0, height = 0;
  // The backend must report the scan-out's 320x240.
  software_backend.get_size(session.handle, &width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);

  std::vector<Packet> packets;
  // With moving set, each grab shows the next seed, so packet i holds seed first_seed + i.
  uint32_t first_seed = fake.frame.seed + 1;
  for (int frame = 0; frame < 4; ++frame) ASSERT_EQ(encode(session, packets), 0);
  // Four periods of a moving screen give exactly one packet each; the first is a key frame, and
  // timestamps rise.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_TRUE(packets[0].keyframe);
  EXPECT_LT(packets[0].pts_us, packets[3].pts_us);

  std::vector<Picture> pictures = decode(c.decoder, packets);
  ASSERT_EQ(pictures.size(), 4u);
  Rect whole{0, 0, 320, 240};
  Rect chroma{0, 0, 160, 120};
  // For left_edge at (-10, 30) this is {0, 30, 22, 54}; for bottom_right at (308, 231) it is {308,
  // 231, 320, 240}.
  Rect under_cursor{std::max(c.cursor_x, 0), std::max(c.cursor_y, 0),
                    std::min(c.cursor_x + 32, 320), std::min(c.cursor_y + 24, 240)};
  for (size_t i = 0; i < pictures.size(); ++i) {
    FakeFrame shown = fake.frame;
    shown.seed = first_seed + static_cast<uint32_t>(i);
    Picture want = expected_picture(shown, fake.cursor);
    const Picture& got = pictures[i];
    ASSERT_EQ(got.width, 320);
    ASSERT_EQ(got.height, 240);
    // Limited range with SMPTE 170M coefficients is what the decoder must report.
    EXPECT_EQ(got.color_range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(got.colorspace, AVCOL_SPC_SMPTE170M);
    EXPECT_GE(psnr(got.y, want.y, 320, whole), 35) << "frame " << i;
    EXPECT_GE(psnr(got.y, want.y, 320, under_cursor), 35) << "frame " << i;
    EXPECT_GE(psnr(got.u, want.u, 160, chroma), 35) << "frame " << i;
    EXPECT_GE(psnr(got.v, want.v, 160, chroma), 35) << "frame " << i;

    // Mirrors the expected luma top to bottom; scoring under 25 dB against it shows the fixture is
    // not symmetric vertically, so the 35 dB match above also proves orientation.
    Picture flipped = want;
    for (int row = 0; row < 240; ++row) {
      std::copy_n(want.y.begin() + (239 - row) * 320, 320, flipped.y.begin() + row * 320);
    }
    EXPECT_LT(psnr(got.y, flipped.y, 320, whole), 25) << "the fixture tells up from down";
  }
  expect_all_released(fake);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoftwarePicture,
    testing::Values(PictureCase{"h264_inside", "h264_vaapi", "h264", 0x34325258, 100, 60},
                    PictureCase{"h264_left_edge", "libx264", "h264", 0x34325258, -10, 30},
                    PictureCase{"h264_bottom_right", "", "h264", xb24, 320 - 12, 240 - 9},
                    PictureCase{"hevc_top_left", "hevc_nvenc", "hevc", 0x34325258, -10, -7}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct KeyframeCase {
  const char* encoder;
  bool hevc;
  std::vector<int> parameter_sets;  // NAL types that must precede the IDR
  std::vector<int> idr;             // any of these is an IDR slice
};

class SoftwareKeyframe : public testing::TestWithParam<KeyframeCase> {};

// A requested key frame is an IDR with its parameter sets, even when the
// screen did not change; the frames before it are not.
TEST_P(SoftwareKeyframe, ForcedKeyframeIsAnIdrWithParameterSets) {
  const KeyframeCase& c = GetParam();
  FakeScanwell& fake = fresh_fake();
  fake.frame.moving = true;
  Session session;
  open(session, c.encoder);
  ASSERT_EQ(session.result, 0);
  std::vector<Packet> packets;
  for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(encode(session, packets), 0);
  // The screen stops moving before the forced frame, so it is the key-frame request that makes
  // this period encode.
  fake.frame.moving = false;
  ASSERT_EQ(encode(session, packets, true), 0);
  ASSERT_EQ(packets.size(), 4u);

  auto has_any = [&](const std::vector<int>& types, const std::vector<int>& wanted) {
    return std::ranges::any_of(wanted, [&](int t) { return std::ranges::count(types, t) > 0; });
  };
  // Packet 0 is the stream's opening key frame, so the check covers only packets 1 and 2.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(packets[i].keyframe);
    EXPECT_FALSE(has_any(nal_types(packets[i].bytes, c.hevc), c.idr)) << "frame " << i;
  }
  std::vector<int> forced = nal_types(packets[3].bytes, c.hevc);
  EXPECT_TRUE(packets[3].keyframe);
  EXPECT_TRUE(has_any(forced, c.idr)) << testing::PrintToString(forced);
  // Each parameter set must appear exactly once in the forced packet.
  for (int set : c.parameter_sets) EXPECT_EQ(std::ranges::count(forced, set), 1) << set;
  // All four packets, the forced one included, must decode.
  EXPECT_EQ(decode(c.hevc ? "hevc" : "h264", packets).size(), 4u);
}

// In H.264, NAL types 7 and 8 are the SPS and PPS and 5 is an IDR slice; in HEVC, 32, 33 and 34
// are the VPS, SPS and PPS, and 19 and 20 are the two IDR types.
INSTANTIATE_TEST_SUITE_P(Codecs, SoftwareKeyframe,
                         testing::Values(KeyframeCase{"h264_vaapi", false, {7, 8}, {5}},
                                         KeyframeCase{"hevc_vaapi", true, {32, 33, 34}, {19, 20}}));

// An unchanged screen is neither converted nor encoded, but one frame in
// every frame-rate's worth still is, so the stream never goes quiet for
// long; a moved cursor counts as a change.
TEST(SoftwareBackend, StillScreenEncodesOnlyChangesAndAFrameASecond) {
  FakeScanwell& fake = fresh_fake();
  fake.cursor = FakeCursor{0, 10, 10, 16, 16, 1};
  Session session;
  open(session, "h264_vaapi", 30);
  ASSERT_EQ(session.result, 0);
  std::vector<Packet> packets;
  // Trace at 30 fps: the first period encodes, five unchanged ones add nothing, moving the cursor
  // one pixel adds the second packet, 29 unchanged periods add nothing, and the 30th since the
  // last packet adds the third.
  ASSERT_EQ(encode(session, packets), 0);
  EXPECT_EQ(packets.size(), 1u);
  for (int frame = 0; frame < 5; ++frame) ASSERT_EQ(encode(session, packets), 0);
  EXPECT_EQ(packets.size(), 1u);
  fake.cursor.x = 11;
  ASSERT_EQ(encode(session, packets), 0);
  EXPECT_EQ(packets.size(), 2u);
  for (int frame = 0; frame < 29; ++frame) ASSERT_EQ(encode(session, packets), 0);
  EXPECT_EQ(packets.size(), 2u);
  ASSERT_EQ(encode(session, packets), 0);
  EXPECT_EQ(packets.size(), 3u);
  expect_all_released(fake);
}

struct StatusCase {
  const char* name;
  void (*change)(FakeScanwell&);
  int32_t status;
  // An empty line is always found by find, so for those cases the log check accepts anything.
  const char* line;  // must appear on standard error; "" for none wanted
  bool grabs;        // the call grabbed a frame
};

class SoftwareStatus : public testing::TestWithParam<StatusCase> {};

// What a frame period returns when the library side changes or misbehaves;
// whatever happens, nothing is read outside the buffer and every frame and
// cursor goes back to the library.
TEST_P(SoftwareStatus, FramePeriodReportsTheChange) {
  const StatusCase& c = GetParam();
  FakeScanwell& fake = fresh_fake();
  fake.cursor = FakeCursor{0, 5, 5, 16, 16, 1};
  Session session;
  open(session);
  ASSERT_EQ(session.result, 0);
  std::vector<Packet> packets;
  ASSERT_EQ(encode(session, packets), 0);

  c.change(fake);
  // Grab calls are counted after the change, so only this period's grab is measured.
  int grabs = fake.grab_calls;
  testing::internal::CaptureStderr();
  // Standard error is captured around the single encode under test, so earlier output does not
  // count.
  int32_t status = encode(session, packets);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, c.status);
  EXPECT_NE(log.find(c.line), std::string::npos) << log;
  EXPECT_EQ(fake.grab_calls - grabs, c.grabs ? 1 : 0);
  expect_all_released(fake);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoftwareStatus,
    testing::Values(
        StatusCase{"displays_changed", [](FakeScanwell& f) { f.displays_changed = 1; }, 2, "",
                   false},
        StatusCase{"size_changed", [](FakeScanwell& f) { f.frame.width = 640; }, 2, "", true},
        StatusCase{"zero_size", [](FakeScanwell& f) { f.frame.height = 0; }, 2, "", true},
        StatusCase{"format_changed", [](FakeScanwell& f) { f.frame.fourcc = xb24; }, 2, "",
                   true},
        StatusCase{"grab_failed", [](FakeScanwell& f) { f.grab_result = -5; }, -1,
                   "[KMS] scanwell grab failed: helper went away\n", true},
        StatusCase{"tiled_now", [](FakeScanwell& f) { f.frame.modifier = 0x0100000000000001; },
                   2, "", true},
        StatusCase{"modifier_changed_unsized",
                   [](FakeScanwell& f) {
                     // A new modifier whose buffer size cannot be queried still reports 2 with the
                     // size-query line, whereas unmappable alone, with the modifier unchanged,
                     // returns -2.
                     f.frame.modifier = 0x00ffffffffffffff;
                     f.frame.unmappable = true;
                   },
                   2, "[KMS] dma-buf size query failed\n", true},
        StatusCase{"unmappable", [](FakeScanwell& f) { f.frame.unmappable = true; }, -2,
                   "[KMSSW] scanout buffer size query failed", true},
        StatusCase{"pitch_short", [](FakeScanwell& f) { f.frame.pitch = 320 * 4 - 4; }, -2,
                   "[KMSSW] scanout pitch 1276 is shorter than a row of 320 pixels\n", true},
        StatusCase{"buffer_short",
                   [](FakeScanwell& f) { f.frame.buffer_size = 320 * 4 * 240 - 1; }, -2,
                   "[KMSSW] scanout rows end at byte 307200 of a buffer of 307199\n", true},
        StatusCase{"offset_past_end",
                   [](FakeScanwell& f) {
                     // 4096 + 320 * 4 * 240 = 311296, which is past the 307200-byte buffer.
                     f.frame.buffer_size = 320 * 4 * 240;
                     f.frame.offset = 4096;
                   },
                   -2, "[KMSSW] scanout rows end at byte 311296", true},
        StatusCase{"many_planes", [](FakeScanwell& f) { f.frame.plane_count = 9; }, 0, "",
                   true},
        StatusCase{"cursor_failed", [](FakeScanwell& f) { f.cursor.result = -5; }, -6,
                   "[KMS] cursor composition failed: ", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SoftwareBackend, AfterAGrabFailureTheNextOpenWorks) {
  FakeScanwell& fake = fresh_fake();
  {
    Session session;
    open(session);
    ASSERT_EQ(session.result, 0);
    // The first session's period fails with -1, and the session closes when the block ends.
    fake.grab_result = -5;
    std::vector<Packet> packets;
    testing::internal::CaptureStderr();
    EXPECT_EQ(encode(session, packets), -1);
    testing::internal::GetCapturedStderr();
  }
  fake.grab_result = 0;
  Session again;
  open(again);
  ASSERT_EQ(again.result, 0);
  std::vector<Packet> packets;
  EXPECT_EQ(encode(again, packets), 0);
  EXPECT_EQ(packets.size(), 1u);
  expect_all_released(fake);
  // again is still open at this point, so closes trail opens by exactly one.
  EXPECT_EQ(fake.close_calls, fake.open_calls - 1) << "the open session is still open";
}

struct OpenCase {
  const char* name;
  void (*script)(FakeScanwell&);
  const char* encoder;
  int32_t result;
  const char* line;
};

class SoftwareOpen : public testing::TestWithParam<OpenCase> {};

// Scan-outs the backend cannot read, and encoders it does not have, fail
// the open with a clean result and a line that says why; nothing leaks.
TEST_P(SoftwareOpen, RefusesWhatItCannotServe) {
  const OpenCase& c = GetParam();
  FakeScanwell& fake = fresh_fake();
  c.script(fake);
  Session session;
  testing::internal::CaptureStderr();
  open(session, c.encoder);
  std::string log = testing::internal::GetCapturedStderr();
  // Every refused open leaves no handle, returns each grabbed frame and closes each library open.
  EXPECT_EQ(session.handle, nullptr);
  EXPECT_EQ(session.result, c.result);
  EXPECT_NE(log.find(c.line), std::string::npos) << log;
  EXPECT_EQ(fake.release_calls, fake.frames_given);
  EXPECT_EQ(fake.close_calls, fake.open_calls);
}

// Results: 5 for a scan-out layout the software path cannot map, 6 for a missing encoder, 7 for a
// bad scan-out size or buffer, and 3 for a refused grab.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoftwareOpen,
    testing::Values(
        OpenCase{"tiled", [](FakeScanwell& f) { f.frame.modifier = 0x0100000000000001; },
                 "h264_vaapi", 5, "[KMSSW] scanout modifier 0x100000000000001 is not linear\n"},
        OpenCase{"ar30", [](FakeScanwell& f) { f.frame.fourcc = ar30; }, "h264_vaapi", 5,
                 "[KMSSW] scanout format 808669761 has no software mapping\n"},
        OpenCase{"other_codec", [](FakeScanwell&) {}, "av1_vaapi", 6,
                 "[KMSSW] av1_vaapi encoder not available\n"},
        OpenCase{"zero_size",
                 [](FakeScanwell& f) {
                   // Width 0 is reported as "0x240", that is width by height.
                   f.frame.width = 0;
                   f.frame.buffer_size = 4096;
                 },
                 "h264_vaapi", 7,
                 "[KMSSW] scanout is empty (0x240)\n"},
        OpenCase{"pitch_short", [](FakeScanwell& f) { f.frame.pitch = 100; }, "h264_vaapi", 7,
                 "[KMSSW] scanout pitch 100 is shorter than a row of 320 pixels\n"},
        OpenCase{"buffer_short", [](FakeScanwell& f) { f.frame.buffer_size = 4096; },
                 "h264_vaapi", 7, "[KMSSW] scanout rows end at byte 307200 of a buffer of 4096\n"},
        OpenCase{"unmappable", [](FakeScanwell& f) { f.frame.unmappable = true; }, "h264_vaapi",
                 7, "[KMS] dma-buf size query failed\n"},
        OpenCase{"grab_refused", [](FakeScanwell& f) { f.grab_result = -13; }, "h264_vaapi", 3,
                 "[KMS] scanwell grab failed: helper went away\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct RateCase {
  const char* encoder;
  int32_t fps;
  int32_t kbps;
  int32_t answer;
};

class SoftwareRate : public testing::TestWithParam<RateCase> {};

// Only the bit rate changes in place, and only on libx264; the frame rate
// as paced (at most 30) must stay the same.
TEST_P(SoftwareRate, AppliesOnlyBitRateChangesInPlace) {
  const RateCase& c = GetParam();
  fresh_fake();
  Session session;
  // Opened at 30 fps and 2000 kbps; answer is set_rate's return, 0 when applied in place and -1
  // when refused, and in either case the next period must still encode one packet.
  open(session, c.encoder, 30, 2000);
  ASSERT_EQ(session.result, 0);
  EXPECT_EQ(software_backend.set_rate(session.handle, c.fps, c.kbps), c.answer);
  std::vector<Packet> packets;
  EXPECT_EQ(encode(session, packets), 0);
  EXPECT_EQ(packets.size(), 1u);
}

// 120 fps is accepted because pacing caps it at 30, the rate already in use; 15 would change the
// paced rate and is refused, as are zero values and any change on hevc_vaapi.
INSTANTIATE_TEST_SUITE_P(Cases, SoftwareRate,
                         testing::Values(RateCase{"h264_vaapi", 30, 4000, 0},
                                         RateCase{"h264_vaapi", 120, 500, 0},
                                         RateCase{"h264_vaapi", 15, 4000, -1},
                                         RateCase{"h264_vaapi", 30, 0, -1},
                                         RateCase{"h264_vaapi", 0, 4000, -1},
                                         RateCase{"hevc_vaapi", 30, 4000, -1}));

// The new bit rate really reaches the running encoder.
TEST(SoftwareBackend, LowerBitRateShrinksTheStream) {
  FakeScanwell& fake = fresh_fake();
  fake.frame.moving = true;
  Session session;
  // Opened at 20000 kbps and later dropped to 200, a hundredfold cut.
  open(session, "h264_vaapi", 30, 20000);
  ASSERT_EQ(session.result, 0);
  std::vector<Packet> before, after;
  for (int frame = 0; frame < 10; ++frame) ASSERT_EQ(encode(session, before), 0);
  ASSERT_EQ(software_backend.set_rate(session.handle, 30, 200), 0);
  for (int frame = 0; frame < 20; ++frame) ASSERT_EQ(encode(session, after), 0);
  // Sums packet sizes from index from to the end; bytes(after, 10) covers the last 10 of 20 frames
  // and bytes(before, 1) the 9 after the key frame, and the later sum must be under a quarter of
  // the earlier.
  auto bytes = [](const std::vector<Packet>& packets, size_t from) {
    size_t total = 0;
    for (size_t i = from; i < packets.size(); ++i) total += packets[i].bytes.size();
    return total;
  };
  // Skip the key frame before and the first frames after the change.
  EXPECT_LT(bytes(after, 10) * 4, bytes(before, 1));
}

TEST(SoftwareBackend, CloseIgnoresNull) { software_backend.close(nullptr); }

// A hardware open that always fails with result 6, the same result SoftwareOpen expects for an
// encoder that is not available.
CaptureSession* hardware_without_encoder(const char*, int32_t, const char*, int32_t, int32_t,
                                         int32_t, int32_t* result) {
  *result = 6;
  return nullptr;
}

// The real fall-back: a VA-API backend whose encoder will not open hands
// the same request to the software backend, which serves "hevc_vaapi"
// with libx265.
TEST(SoftwareBackend, TakesOverWhenTheHardwareEncoderWillNotOpen) {
  // CORVANE_ENCODER is set empty, the request asks for HEVC, and the tables list the failing
  // hardware, no second backend and the software backend.
  fresh_fake();
  ::setenv("CORVANE_ENCODER", "", 1);
  // Only the open slot is filled, since every call after the switch goes to the software backend.
  const CaptureBackend hardware{hardware_without_encoder, nullptr, nullptr, nullptr, nullptr};
  BackendRequest request;
  request.device = "/dev/dri/card0";
  request.connector_id = 42;
  request.hevc = true;
  testing::internal::CaptureStderr();
  OpenedBackend opened =
      open_chosen_backend(BackendTables{&hardware, nullptr, &software_backend}, request);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(opened.session, nullptr) << log;
  // The chosen backend must be the software table, and the log must name libx265 as the
  // replacement.
  EXPECT_EQ(opened.backend, &software_backend);
  EXPECT_NE(log.find("encoding with libx265 instead"), std::string::npos) << log;
  std::vector<Packet> packets;
  // The session opened through the fall-back must encode a frame that decodes as HEVC.
  EXPECT_EQ(opened.backend->encode_frame(opened.session, test::keep_packet, &packets, 0), 0);
  opened.backend->close(opened.session);
  EXPECT_EQ(decode("hevc", packets).size(), 1u);
}

}  // namespace
}  // namespace corvane
