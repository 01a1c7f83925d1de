// nvenc-lab-check: nvenc_backend on a real KMS device in the lab's qemu
// guest, which has no NVIDIA GPU, no CUDA and no NVIDIA encode library,
// through the real capture library and helper (CORVANE_SCANWELL_LIB,
// CORVANE_SCANWELL_HELPER) while kms-desktop shows its pattern on CONNECTOR.
//   nvenc-lab-check CONNECTOR fallback
// Opens as the session layer does for a device whose kernel driver is
// NVIDIA's: nvenc_backend first, then the software backend, which must
// serve and encode a picture of the scan-out's size.
//   nvenc-lab-check CONNECTOR open
// nvenc_backend.open alone, in a child process so that a crash is reported
// rather than taken for the check's own; prints its result, or the signal
// that ended the child. Passes only with result 6 (no CUDA): without
// libcuda.so.1 open must not reach the draw of the imported scan-out that
// Mesa's kms_swrast does not survive on virtio-gpu without virgl.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/backend_choice.hpp"
#include "engine/decoded_video.hpp"
#include "engine/engine.h"
#include "engine/nvenc/nvenc_backend.h"

namespace {

using namespace corvane;

constexpr const char* device = "/dev/dri/card0";

[[noreturn]] void fail(const std::string& message) {
  std::printf("FAIL: %s\n", message.c_str());
  std::fflush(nullptr);
  std::exit(1);
}

void note(const std::string& message) {
  std::printf("%s\n", message.c_str());
  std::fflush(nullptr);
}

int32_t connector_id(const char* name) {
  std::vector<DisplayInfo> displays(16);
  int count = capture_list_displays(device, displays.data(), 16);
  for (int i = 0; i < std::min(count, 16); ++i) {
    if (std::strcmp(displays[i].name, name) == 0) {
      return static_cast<int32_t>(displays[i].connector_id);
    }
  }
  fail(std::string("no connector ") + name);
}

int run_fallback(int32_t connector) {
  BackendRequest request;
  request.device = device;
  request.connector_id = connector;
  request.nvidia = true;
  OpenedBackend opened = open_chosen_backend(built_backends(), request, nullptr);
  if (!opened.session) fail("nothing opened; result " + std::to_string(opened.result));
  if (opened.backend != &software_backend) fail("not the software backend");
  int32_t width = 0;
  int32_t height = 0;
  opened.backend->get_size(opened.session, &width, &height);
  std::vector<test::Packet> packets;
  int32_t status = opened.backend->encode_frame(opened.session, test::keep_packet, &packets, 1);
  opened.backend->close(opened.session);
  if (status != 0) fail("encode_frame returned " + std::to_string(status));
  auto pictures = test::decode("h264", packets);
  if (pictures.empty())
    fail("no picture decoded from " + std::to_string(packets.size()) + " packets");
  if (pictures[0].width != width || pictures[0].height != height) {
    fail("decoded " + std::to_string(pictures[0].width) + "x" + std::to_string(pictures[0].height));
  }
  note("ok: " + opened.encoder + " serves " + std::to_string(width) + "x" + std::to_string(height) +
       "; the first picture decodes at that size");
  return 0;
}

int run_open(int32_t connector) {
  int result_pipe[2];
  if (::pipe(result_pipe) != 0) fail("pipe");
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    int32_t result = -100;
    CaptureSession* session =
        nvenc_backend.open(device, connector, "h264_nvenc", 30, 2000, 30, &result);
    nvenc_backend.close(session);
    if (::write(result_pipe[1], &result, sizeof result) != sizeof result) ::_exit(2);
    ::_exit(0);
  }
  ::close(result_pipe[1]);
  int32_t result = -100;
  bool answered = ::read(result_pipe[0], &result, sizeof result) == sizeof result;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    fail("nvenc_backend.open: killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
         strsignal(WTERMSIG(status)) + ")");
  }
  if (!answered) fail("the child gave no result");
  note("nvenc_backend.open: result " + std::to_string(result));
  if (result != 6) fail("expected result 6 (no CUDA)");
  note("ok: result 6");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[2], "fallback") == 0)
    return run_fallback(connector_id(argv[1]));
  if (argc == 3 && std::strcmp(argv[2], "open") == 0) return run_open(connector_id(argv[1]));
  std::fprintf(stderr, "usage: nvenc-lab-check CONNECTOR fallback|open\n");
  return 2;
}
