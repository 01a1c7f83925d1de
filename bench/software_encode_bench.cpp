// The software capture backend at 1920x1080: its conversion + cursor +
// encode path against the ffmpeg program's own libx264 with the same
// settings on the same raw frames (both measured in this run, side by
// side), the grab-to-last-packet time through the whole backend, and what
// a still desktop costs at 30 fps. Prints; asserts nothing.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/fake_scanwell.hpp"
#include "engine/software/software_encoder.hpp"

extern char** environ;

namespace {

using namespace corvane;
using Timer = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int kbps = 5097;  // the service's default for 1080p
constexpr int distinct_frames = 10;
constexpr int encoded_frames = 150;

double seconds_since(Timer::time_point start) {
  return std::chrono::duration<double>(Timer::now() - start).count();
}

double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::vector<uint8_t>> raw_frames() {
  std::vector<std::vector<uint8_t>> frames(distinct_frames);
  for (int i = 0; i < distinct_frames; ++i) {
    frames[i].resize(size_t{width} * height * 4);
    auto* pixels = reinterpret_cast<uint32_t*>(frames[i].data());
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) pixels[y * width + x] = fake_pixel(x, y, height, i);
    }
  }
  return frames;
}

void discard_packet(const uint8_t*, int32_t, int32_t, int64_t, void*) {}

// Frames per second of wall time, and per second of CPU time (what one
// core would do alone; on a machine shared with other work the wall figure
// depends on the load, this one much less).
struct Speed {
  double wall_fps = 0;
  double cpu_fps = 0;
};

Speed ours_fps(const std::vector<std::vector<uint8_t>>& frames) {
  auto encoder = SoftwareEncoder::open(SoftwareEncoderSettings{SoftwareCodec::h264, AV_PIX_FMT_BGR0,
                                                               width, height, 30, kbps, 65535});
  if (!encoder) return Speed{};
  std::vector<uint32_t> cursor_pixels(64 * 64, 0xffffffff);
  CursorImage cursor{400, 300, 64, 64, cursor_pixels.data()};
  Timer::time_point start = Timer::now();
  double cpu_start = cpu_seconds();
  for (int i = 0; i < encoded_frames; ++i) {
    PackedPicture picture{frames[i % distinct_frames].data(), size_t{width} * 4, width, height};
    (*encoder)->encode(picture, &cursor, i == 0, i * 33333, discard_packet, nullptr);
  }
  return Speed{encoded_frames / seconds_since(start), encoded_frames / (cpu_seconds() - cpu_start)};
}

std::filesystem::path write_raw(const std::vector<std::vector<uint8_t>>& frames) {
  std::filesystem::path raw = std::filesystem::temp_directory_path() /
                              ("software_encode_bench." + std::to_string(::getpid()) + ".bgr0");
  std::ofstream out(raw, std::ios::binary);
  for (const auto& frame : frames) {
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<long>(frame.size()));
  }
  return raw;
}

Speed ffmpeg_fps(const std::filesystem::path& raw) {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::string loops = std::to_string(encoded_frames / distinct_frames - 1);
  std::string rate = std::to_string(kbps) + "k";
  // clang-format off
  std::vector<std::string> arguments = {
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
      "-f", "rawvideo", "-pix_fmt", "bgr0", "-s", size, "-r", "30",
      "-stream_loop", loops, "-i", raw.string(),
      "-sws_flags", software_scale_flags, "-pix_fmt", "yuv420p",
      "-color_range", "tv", "-colorspace", "smpte170m",
      "-c:v", "libx264", "-preset", software_preset, "-tune", software_tune,
      "-x264-params", software_x264_params, "-forced-idr", "1",
      "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-g", "65535", "-bf", "0",
      "-f", "null", "-"};
  // clang-format on
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Let the page cache hold the file before the clock starts.
  {
    std::ifstream warm(raw, std::ios::binary);
    std::vector<char> bytes(1 << 20);
    while (warm.read(bytes.data(), static_cast<long>(bytes.size()))) {
    }
  }
  Timer::time_point start = Timer::now();
  double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
  pid_t child = 0;
  if (::posix_spawnp(&child, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
    return Speed{};
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Speed{};
  return Speed{encoded_frames / elapsed,
               encoded_frames / (cpu_seconds(RUSAGE_CHILDREN) - cpu_start)};
}

int64_t steady_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Timer::now().time_since_epoch())
      .count();
}

// From the capture time of the frame (taken as the grab returns) to the
// moment its last packet reached the sink.
struct Latency {
  int64_t pts_us = -1;
  int64_t last_packet_us = 0;
};

void note_packet(const uint8_t*, int32_t, int32_t, int64_t pts_us, void* user) {
  auto& latency = *static_cast<Latency*>(user);
  latency.pts_us = pts_us;
  latency.last_packet_us = steady_microseconds();
}

FakeScanwell& fake_at_1080p(bool moving) {
  FakeScanwell& fake = fake_scanwell_at(FAKE_SCANWELL);
  fake = FakeScanwell{};
  add_fake_display(add_fake_device(fake, "/dev/dri/card0"), fake_display(42, 7, "HDMI-A-1"));
  fake.frame.width = width;
  fake.frame.height = height;
  fake.frame.moving = moving;
  fake.cursor = FakeCursor{0, 500, 400, 64, 64, 1};
  return fake;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(share * static_cast<double>(values.size())))];
}

CaptureSession* open_backend(const char* what) {
  int32_t result = 0;
  CaptureSession* session =
      software_backend.open("/dev/dri/card0", 42, "h264_vaapi", 30, kbps, 65535, &result);
  if (!session) std::printf("%s: backend open failed with result %d\n", what, result);
  return session;
}

// The fake paints 8 MB on every grab of a moving screen; that happens
// before the capture time and is not counted.
void grab_to_last_packet() {
  fake_at_1080p(true);
  CaptureSession* session = open_backend("grab to last packet");
  if (!session) return;
  std::vector<double> milliseconds;
  for (int i = 0; i < 60; ++i) {
    Latency latency;
    software_backend.encode_frame(session, note_packet, &latency, 0);
    if (latency.pts_us >= 0) {
      milliseconds.push_back(static_cast<double>(latency.last_packet_us - latency.pts_us) / 1000.0);
    }
  }
  software_backend.close(session);
  std::printf(
      "grab to last packet over %zu moving frames: p50 %.1f ms, p95 %.1f ms (goal p95 <= 33 ms)\n",
      milliseconds.size(), percentile(milliseconds, 0.5), percentile(milliseconds, 0.95));
}

// The whole backend paced at 30 fps over a screen that does not change,
// cursor shown and still.
void still_desktop() {
  fake_at_1080p(false);
  CaptureSession* session = open_backend("still desktop");
  if (!session) return;
  Latency ignored;
  software_backend.encode_frame(session, note_packet, &ignored, 0);  // the first, full frame
  double cpu_start = cpu_seconds();
  Timer::time_point start = Timer::now();
  int frames = 0;
  while (seconds_since(start) < 4.0) {
    software_backend.encode_frame(session, note_packet, &ignored, 0);
    ++frames;
  }
  double share = (cpu_seconds() - cpu_start) / seconds_since(start);
  software_backend.close(session);
  std::printf("still desktop: %d frame periods in 4 s, CPU %.1f %% of one core (goal <= 5 %%)\n",
              frames, share * 100);
}

}  // namespace

// "still" runs only the still-desktop part (for a profiler).
int main(int argc, char** argv) {
  ::setenv("CORVANE_SCANWELL_LIB", FAKE_SCANWELL, 1);
  if (argc > 1 && std::strcmp(argv[1], "still") == 0) {
    still_desktop();
    return 0;
  }
  std::printf("software_encode_bench: %dx%d, libx264 preset %s, tune %s, %d kbit/s\n", width,
              height, software_preset, software_tune, kbps);
  std::printf("(the machine's cores are shared with other builds; figures vary with load)\n");
  auto frames = raw_frames();

  // Alternating rounds, best of each, so that a burst of load from
  // elsewhere does not land on one side only.
  std::filesystem::path raw = write_raw(frames);
  Speed ours, theirs;
  for (int round = 0; round < 3; ++round) {
    Speed mine = ours_fps(frames);
    Speed program = ffmpeg_fps(raw);
    ours.wall_fps = std::max(ours.wall_fps, mine.wall_fps);
    ours.cpu_fps = std::max(ours.cpu_fps, mine.cpu_fps);
    theirs.wall_fps = std::max(theirs.wall_fps, program.wall_fps);
    theirs.cpu_fps = std::max(theirs.cpu_fps, program.cpu_fps);
  }
  std::filesystem::remove(raw);
  std::printf("conversion + cursor + encode: %.1f fps wall (goal >= 60), %.1f fps per CPU second\n",
              ours.wall_fps, ours.cpu_fps);
  std::printf("ffmpeg program, same settings: %.1f fps wall, %.1f fps per CPU second\n",
              theirs.wall_fps, theirs.cpu_fps);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("ratio ours / ffmpeg: %.2f wall, %.2f per CPU second (goal >= 0.9)\n",
              ratio(ours.wall_fps, theirs.wall_fps), ratio(ours.cpu_fps, theirs.cpu_fps));
  grab_to_last_packet();
  still_desktop();
  return 0;
}
