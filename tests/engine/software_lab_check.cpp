// software-lab-check: the software backend through the real capture
// library and helper on a real KMS device, run by the lab tests
// software_capture and software_capture_bochs inside the qemu guest while
// the lab's kms-desktop shows its test pattern on CONNECTOR (lit first),
// with its cursor at CURSOR_X,CURSOR_Y or without one.
//   software-lab-check [--ready FILE] HELPER CURSOR_X,CURSOR_Y|none CONNECTOR STEP...
// The steps run in order in one process, as one session worker would open
// and reopen the backend:
//   picture      opens, encodes a frame, skips the unchanged next one,
//                forces a key frame on the third, decodes the stream with
//                FFmpeg's decoder and compares each picture with the
//                pattern and cursor by PSNR
//   until=STATUS[,STATUS]
//                opens, encodes a frame, creates FILE, then encodes until
//                encode_frame returns something else than 0 (the lab test
//                changes the display meanwhile), which must be one of the
//                STATUS values
//   kill-helper  opens, encodes a frame, kills the library's helper with
//                SIGKILL between two grabs; the next frame must fail with -1
//   open=RESULT  open must fail with RESULT
// Prints what it measured; exits 1 at the first step that goes wrong.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/lab_check.hpp"

namespace {

using namespace corvane::test;

constexpr const char* device = "/dev/dri/card0";
// Long enough for a slow guest to change its display many times over.
constexpr int frames_to_wait_for_a_change = 30 * 180;

struct Setup {
  std::string ready_file;
  uint32_t connector_id = 0;
  std::optional<corvane::lab::CursorSpot> cursor;  // none: the display has no cursor
};

LabSession open_session(const Setup& setup) {
  int32_t result = -1;
  CaptureSession* handle = software_backend.open(
      device, static_cast<int32_t>(setup.connector_id), "h264_vaapi", 30, 20000, 30, &result);
  return LabSession(software_backend, handle, result);
}

void picture(const Setup& setup) {
  LabSession session = open_session(setup);
  int32_t statuses[3] = {};
  for (int frame = 0; frame < 3; ++frame) statuses[frame] = session.encode(frame == 2);
  for (int32_t status : statuses) {
    if (status != 0) lab_fail("encode_frame returned " + std::to_string(status));
  }
  const std::vector<Packet>& packets = session.packets();
  if (packets.size() != 2) {
    lab_fail(std::to_string(packets.size()) +
             " packets for a still desktop and a forced key frame");
  }
  if (!packets[1].keyframe) lab_fail("the forced frame is not a key frame");
  std::vector<Picture> pictures = decode("h264", packets);
  if (pictures.size() != 2) lab_fail(std::to_string(pictures.size()) + " pictures decoded");
  expect_desktop_pictures(pictures, session.width(), session.height(), setup.cursor);
}

void until(const Setup& setup, const std::vector<int32_t>& expected) {
  LabSession session = open_session(setup);
  session.expect(0, "the first frame");
  if (!std::ofstream(setup.ready_file)) lab_fail("cannot create " + setup.ready_file);
  for (int frame = 1; frame < frames_to_wait_for_a_change; ++frame) {
    int32_t status = session.encode();
    if (status == 0) continue;
    std::printf("ok: encode_frame returned %d after %d frames\n", status, frame);
    if (std::ranges::find(expected, status) == expected.end()) lab_fail("not an expected status");
    return;
  }
  lab_fail("the display did not change");
}

// The helper is the library's only child process.
pid_t helper_pid() {
  pid_t self = ::getpid();
  std::ifstream children("/proc/" + std::to_string(self) + "/task/" + std::to_string(self) +
                         "/children");
  pid_t pid = 0;
  if (!(children >> pid)) lab_fail("the library has no helper process");
  return pid;
}

void kill_helper(const Setup& setup) {
  LabSession session = open_session(setup);
  session.expect(0, "the first frame");
  pid_t helper = helper_pid();
  if (::kill(helper, SIGKILL) != 0) lab_fail("cannot kill the helper");
  // Until the library reaps it, the killed helper stays a zombie.
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, name, state;
    if (!(stat >> pid >> name >> state) || state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int32_t status = session.encode();
  std::printf("ok: encode_frame returned %d after helper %d was killed\n", status, helper);
  if (status != -1) lab_fail("expected -1");
}

void open_fails(const Setup& setup, int32_t expected) {
  int32_t result = -1;
  CaptureSession* session = software_backend.open(
      device, static_cast<int32_t>(setup.connector_id), "h264_vaapi", 30, 20000, 30, &result);
  int32_t width = 0, height = 0;
  if (session) software_backend.get_size(session, &width, &height);
  software_backend.close(session);
  std::printf("ok: open gave result %d (%dx%d)\n", result, width, height);
  if (session || result != expected) lab_fail("expected a failed open with " + std::to_string(expected));
}

void run(const Setup& setup, const std::string& step) {
  std::printf("== %s\n", step.c_str());
  std::fflush(stdout);
  if (step == "picture") return picture(setup);
  if (step == "kill-helper") return kill_helper(setup);
  auto equals = step.find('=');
  if (equals == std::string::npos) lab_fail("unknown step " + step);
  std::vector<int32_t> values;
  std::istringstream list(step.substr(equals + 1));
  for (std::string value; std::getline(list, value, ',');) values.push_back(std::stoi(value));
  std::string name = step.substr(0, equals);
  if (name == "until" && !setup.ready_file.empty()) return until(setup, values);
  if (name == "open") return open_fails(setup, values.at(0));
  lab_fail("unknown step " + step + " (until needs --ready)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Setup setup;
  if (args.size() >= 2 && args[0] == "--ready") {
    setup.ready_file = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  int x = 0, y = 0;
  bool cursor = args.size() >= 2 && std::sscanf(args[1].c_str(), "%d,%d", &x, &y) == 2;
  if (args.size() < 4 || (!cursor && args[1] != "none")) {
    lab_fail("usage: software-lab-check [--ready FILE] HELPER CURSOR_X,CURSOR_Y|none CONNECTOR STEP...");
  }
  if (cursor) setup.cursor = corvane::lab::CursorSpot{x, y};
  ::setenv("CORVANE_SCANWELL_HELPER", args[0].c_str(), 1);
  setup.connector_id = lab_connector_id(device, args[2]);
  for (size_t i = 3; i < args.size(); ++i) {
    run(setup, args[i]);
    std::fflush(stdout);
  }
  return 0;
}
