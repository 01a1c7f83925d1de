// The gadget KVM's video side against frames made by corvane's own
// encoders, and its video.config read back by corvane's own decoder.
#include "video_kvm.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"
#include "video_messages.hpp"
#include "wire/decode.hpp"

namespace corvane::lab {
namespace {

using Bytes = std::vector<uint8_t>;

// One message handed to the KVM's send callback: its id and payload, recorded in send order.
struct Sent {
  MessageId id;
  Bytes payload;
};

// Builds the payload as the KVM receives it, from corvane's own prefix encoder sized for data.
// After dropping the header, the remaining fixed pts and flag fields come before the data, which
// is appended unchanged.
Bytes access_unit_payload(uint64_t pts_us, bool keyframe, bool parameter_sets, Bytes data) {
  auto prefix = encode_access_unit_prefix({pts_us, keyframe, parameter_sets}, data.size());
  EXPECT_TRUE(prefix.has_value());
  // The frame header is not payload.
  std::span<const uint8_t> fixed = std::span(*prefix).subspan(8);
  Bytes payload;
  payload.reserve(fixed.size() + data.size());
  for (uint8_t byte : fixed) payload.push_back(byte);
  for (uint8_t byte : data) payload.push_back(byte);
  return payload;
}

// Checks that the id is video.config and decodes the payload with corvane's decoder. std::get then
// fails the test by throwing if the decoded event is not a VideoConfig.
VideoConfig decoded_config(const Sent& sent) {
  EXPECT_EQ(sent.id, message::video_config);
  auto event = decode({sent.id.channel, sent.id.type, sent.payload});
  EXPECT_TRUE(event.has_value()) << event.error().message;
  return std::get<VideoConfig>(*event);
}

TEST(VideoMessages, StatusAndOfferReadBackAsEncoded) {
  VideoStatus status{true, 1, 0, true, 1024, 768, 120, 2949, 800, 60, 0, "a\nb"};
  auto encoded = encode_video_status(status);
  ASSERT_TRUE(encoded.has_value());
  // The message "a\nb" comes back in describe as a\x0ab through one_line.
  auto parsed = parse_video_status(encoded->payload);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(describe(*parsed),
            "active=1 layout=1 codec=0 stream_reset=1 width=1024 height=768 frame_rate=120 "
            "default_kbps=2949 target_kbps=800 maximum_fps=60 code=0 message=a\\x0ab");

  auto offer = encode_video_offer({true, true, 3840, 2160, 120});
  ASSERT_TRUE(offer.has_value());
  auto registration = parse_video_state(offer->payload);
  ASSERT_TRUE(registration.has_value());
  EXPECT_TRUE(registration->offered());
  // flags=7 sets bit 0, which offered() tests, along with bits 1 and 2.
  EXPECT_EQ(describe(*registration), "flags=7 width=3840 height=2160 frame_rate=120");
  auto withdrawn = parse_video_state(encode_video_withdrawn().payload);
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_FALSE(withdrawn->offered());
}

// The error text of a parse, or empty when it succeeded.
template <class T>
std::string error_of(const Result<T>& parsed) {
  return parsed ? std::string() : parsed.error().message;
}

// video.state must be exactly 16 bytes, so both 15 and 17 fail. Status and access unit set only
// minimums of 32 and 13 bytes.
TEST(VideoMessages, PayloadsOfTheWrongSizeAreErrors) {
  EXPECT_EQ(error_of(parse_video_state(Bytes(15, 0))), "invalid video.state payload length: 15");
  EXPECT_EQ(error_of(parse_video_state(Bytes(17, 0))), "invalid video.state payload length: 17");
  EXPECT_EQ(error_of(parse_video_status(Bytes(31, 0))), "invalid video.status payload length: 31");
  EXPECT_EQ(error_of(parse_access_unit(Bytes(12, 0))),
            "invalid video.access_unit payload length: 12");
  EXPECT_EQ(error_of(parse_access_unit(Bytes(13, 0))), "");
}

// make forces active on and records each send under the mutex, because run_script sends from its
// own thread.
class VideoKvmTest : public ::testing::Test {
 protected:
  std::unique_ptr<VideoKvm> make(VideoOptions options) {
    options.active = true;
    auto created = VideoKvm::create(std::move(options), [this](MessageId id, Bytes payload) {
      std::lock_guard lock(mutex);
      sent.push_back({id, std::move(payload)});
    });
    EXPECT_TRUE(created.has_value());
    return std::move(*created);
  }

  // Returns a copy taken under the lock, so the test reads a snapshot while the script thread may
  // still be appending.
  std::vector<Sent> sent_frames() {
    std::lock_guard lock(mutex);
    return sent;
  }

  test::TempDir folder;
  std::mutex mutex;
  std::vector<Sent> sent;
};

// The sequence offer, withdrawal, offer yields exactly two video.config replies, each equal to
// options.config; the withdrawal gets no reply.
TEST_F(VideoKvmTest, AnswersEachOfferAndNotAWithdrawal) {
  VideoOptions options;
  options.config = {true, 1, 1, 1280, 720, 3000, 60};
  auto video = make(options);
  auto offer = encode_video_offer({false, false, 3840, 2160, 120});
  video->receive(1, offer->payload, 0);
  video->receive(1, encode_video_withdrawn().payload, 0);
  video->receive(1, offer->payload, 0);

  auto frames = sent_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(decoded_config(frames[0]), options.config);
  EXPECT_EQ(decoded_config(frames[1]), options.config);
}

TEST_F(VideoKvmTest, KeepsTheStreamAndSummarisesIt) {
  VideoOptions options;
  options.stream_file = folder / "stream.h264";
  auto video = make(options);
  // Four units 100 ms apart, arriving 10, 20, 30 and 40 ms after capture.
  const Bytes datas[] = {
      {0, 0, 0, 1, 0x67, 1}, {0, 0, 1, 0x41, 2}, {0, 0, 1, 0x41, 3, 3}, {0, 0, 0, 1, 0x65, 4}};
  for (int i = 0; i < 4; ++i) {
    int64_t pts = 1'000'000 + i * 100'000;
    bool key = i == 0 || i == 3;
    // The last argument is the arrival time, in the same microseconds as pts, so the latencies
    // come to 10, 20, 30 and 40 ms.
    video->receive(5, access_unit_payload(pts, key, i == 0, datas[i]), pts + (i + 1) * 10'000);
  }
  // Malformed units are logged and left out.
  video->receive(5, Bytes(12, 0), 2'000'000);
  video->receive(4, Bytes(3, 0), 2'000'000);

  Bytes expected;
  for (const auto& data : datas) expected.insert(expected.end(), data.begin(), data.end());
  auto written = test::read_file(folder / "stream.h264");
  EXPECT_EQ(Bytes(written.begin(), written.end()), expected);
  // Arrivals 110 ms apart: 3 intervals in 0.33 s; 23 bytes in 0.33 s are
  // 0.56 kbit/s.
  EXPECT_EQ(video->summary(),
            "video summary: frames=4 seconds=0.3 fps=9.1 kbps=0.6 key_frames=2 "
            "latency_p50_ms=20.0 latency_p95_ms=40.0");
}

// With no units there is no time span to divide by, so every rate and latency prints as none.
TEST_F(VideoKvmTest, NoUnitsGiveASummaryWithoutRates) {
  auto video = make({});
  EXPECT_EQ(video->summary(),
            "video summary: frames=0 seconds=none fps=none kbps=none key_frames=0 "
            "latency_p50_ms=none latency_p95_ms=none");
}

TEST_F(VideoKvmTest, ScriptRunsAfterTheFirstUnitInOrder) {
  VideoOptions options;
  options.config = {true, 0, 0, 1024, 768, 0, 0};
  for (const char* arg : {"--enable-at", "--keyframe-at", "--disable-at"}) {
    // The keyframe action runs at 0, while enable and disable both run at 0.02 s.
    std::string when = arg == std::string("--keyframe-at") ? "0" : "0.02";
    ASSERT_TRUE(parse_video_option(options, arg, when).value_or(false));
  }
  ASSERT_TRUE(parse_video_option(options, "--bitrate-at", "0.01:800").value_or(false));
  auto video = make(options);
  std::jthread script([&](std::stop_token stop) { video->run_script(stop); });
  // The script waits for the first access unit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sent_frames().empty());
  video->receive(5, access_unit_payload(1, true, true, {0, 0, 1, 0x65}), 2);
  // join returns once run_script has performed all four actions.
  script.join();

  auto frames = sent_frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].id, message::video_request_keyframe);
  EXPECT_TRUE(frames[0].payload.empty());
  VideoConfig changed = options.config;
  changed.bitrate_kbps = 800;
  // Sorted by time, the bitrate change at 0.01 s comes before the two actions at 0.02 s.
  EXPECT_EQ(decoded_config(frames[1]), changed);
  // Same time: in the order given, so enabled then disabled.
  EXPECT_EQ(decoded_config(frames[2]), changed);
  changed.enabled = false;
  EXPECT_EQ(decoded_config(frames[3]), changed);
}

// Stopping before any unit arrives makes run_script return without waiting the full second for its
// keyframe action.
TEST_F(VideoKvmTest, StopEndsAWaitingScript) {
  VideoOptions options;
  ASSERT_TRUE(parse_video_option(options, "--keyframe-at", "1").value_or(false));
  auto video = make(options);
  std::jthread script([&](std::stop_token stop) { video->run_script(stop); });
  script.request_stop();
  script.join();
  EXPECT_TRUE(sent_frames().empty());
}

TEST(VideoOptions, BadValuesAreNamed) {
  struct Case {
    const char* option;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"--video-size", "1024", "--video-size is WIDTHxHEIGHT, not 1024"},
      {"--video-codec", "vp9", "--video-codec is h264 or hevc"},
      {"--bitrate-at", "2", "--bitrate-at is SECONDS:KBPS, not 2"},
      {"--keyframe-at", "-1", "--keyframe-at needs seconds, not -1"},
      {"--video-kbps", "fast", "--video-kbps needs a number, not fast"},
      {"--video-layout", "256", "--video-layout is a byte, not 256"},
  };
  for (const auto& c : cases) {
    VideoOptions options;
    auto parsed = parse_video_option(options, c.option, c.value);
    ASSERT_FALSE(parsed.has_value()) << c.option;
    EXPECT_EQ(parsed.error().message, c.error);
  }
  VideoOptions options;
  // value_or(true) separates a plain false, meaning the option is not a video option, from an
  // error.
  EXPECT_EQ(parse_video_option(options, "--name", "kvm").value_or(true), false);
  EXPECT_FALSE(options.active);
}

TEST(StreamSummary, PercentileIsTheNearestRank) {
  std::vector<int64_t> values;
  // The input is in descending order, so the function must rank the values itself: the 50th
  // smallest of 1 to 100 is 50.
  for (int64_t v = 100; v >= 1; --v) values.push_back(v);
  EXPECT_EQ(percentile(values, 50), 50);
  EXPECT_EQ(percentile(values, 95), 95);
  EXPECT_EQ(percentile({7}, 95), 7);
  // With nearest rank, p50 of two values is rank ceil(0.5 × 2) = 1, which is the smaller value.
  EXPECT_EQ(percentile({1, 2}, 50), 1);
  EXPECT_EQ(percentile({}, 50), std::nullopt);
}

}  // namespace
}  // namespace corvane::lab
