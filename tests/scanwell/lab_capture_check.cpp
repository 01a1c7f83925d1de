// scanwell-lab-check: the library and the real helper against a real KMS
// device, run by the lab tests scanwell_capture (virtio-gpu) and
// scanwell_capture_bochs inside the qemu guest while the lab's kms-desktop
// shows its test pattern and cursor.
//   scanwell-lab-check [OPTION...] HELPER CURSOR_X,CURSOR_Y|none CONNECTOR...
// The connectors are named in the order kms-desktop lit them (that order
// picks each one's pattern); the cursor is expected on the first, or on
// none. Every captured pixel is compared with the pattern. Prints what it
// checked and the mean time of a grab; exits 1 at the first mismatch.
// Options say what the device is expected to be:
//   --driver NAME          kernel driver (virtio_gpu)
//   --render-node PATH     render node, or none (/dev/dri/renderD128)
//   --modifier none|linear the framebuffers' modifier (none)
//   --stop-helper          after the first display's checks, stop the helper
//                          (SIGSTOP): the next grab must fail with ETIMEDOUT,
//                          the stopped helper must be gone, and the grab after
//                          that must succeed with a new helper
//   scanwell-lab-check --watch CONNECTOR READY_FILE
// Watches the displays from a context on CONNECTOR's CRTC, creates
// READY_FILE, and exits 0 once scanwell_displays_changed reports a change
// (1 when none comes within 60 s).
//   scanwell-lab-check --replug
// Unbinds card0's driver from its device while the library keeps the card's
// descriptor, then binds it again: the card must come back as card0 (the
// library let go of the dead device) and a new context must list its
// displays. Nothing else may hold the card open.
#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display/test_pattern.hpp"
#include "scanwell.h"

namespace {

constexpr std::uint32_t xr24 = 0x34325258;
constexpr std::uint64_t mod_invalid = 0x00FFFFFFFFFFFFFFull;
constexpr const char* device = "/dev/dri/card0";

struct Expectations {
  std::string driver = "virtio_gpu";
  std::string render_node = "/dev/dri/renderD128";  // empty: none
  std::uint64_t modifier = mod_invalid;
  bool stop_helper = false;
  std::string helper;
  bool cursor = true;
  int cursor_x = 0;
  int cursor_y = 0;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "FAIL: %s\n", message.c_str());
  std::exit(1);
}

void expect(bool holds, const std::string& what) {
  if (!holds) fail(what);
  std::printf("ok: %s\n", what.c_str());
}

std::string library_error(ScanwellContext* context) {
  const char* error = scanwell_error(context);
  return error ? error : "no error text";
}

struct Context {
  explicit Context(const CaptureOpenConfig& config) : handle(scanwell_open(&config)) {
    if (!handle) fail(std::string("scanwell_open: ") + library_error(nullptr));
  }
  ~Context() { scanwell_close(handle); }
  ScanwellContext* handle;
};

std::vector<DisplayInfo> list_displays() {
  CaptureOpenConfig config{};
  config.device = device;
  Context context(config);
  std::vector<DisplayInfo> displays(16);
  int count = scanwell_list_displays(context.handle, displays.data(), static_cast<int>(displays.size()));
  if (count < 0) fail("scanwell_list_displays: " + library_error(context.handle));
  displays.resize(static_cast<std::size_t>(count));
  for (const auto& d : displays) {
    std::printf("display %s crtc=%u %ux%u+%d+%d active=%u\n", d.name, d.crtc_id, d.width, d.height, d.x, d.y,
                d.active);
  }
  return displays;
}

const DisplayInfo& find(const std::vector<DisplayInfo>& displays, const std::string& name) {
  for (const auto& d : displays) {
    if (name == d.name) return d;
  }
  fail("no display " + name);
}

// A frame copied through the socket may be plain memory (a memfd), which
// needs no synchronisation and answers ENOTTY.
void sync_read(int fd, std::uint64_t flags) {
  dma_buf_sync sync{};
  sync.flags = DMA_BUF_SYNC_READ | flags;
  if (::ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync) != 0 && errno != ENOTTY) {
    fail("DMA_BUF_IOCTL_SYNC: " + std::string(std::strerror(errno)));
  }
}

std::string descriptor_target(int fd) {
  char target[256] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (::readlink(link.c_str(), target, sizeof target - 1) < 0) return "unknown";
  return target;
}

// The helpers this process started: its children.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* stat = std::fopen(path, "r");
    if (stat == nullptr) continue;
    int parent = 0;
    // pid (comm) state ppid: comm has no spaces for the helper
    if (std::fscanf(stat, "%*d %*s %*c %d", &parent) == 1 && parent == ::getpid()) found.push_back(pid);
    std::fclose(stat);
  }
  ::closedir(proc);
  return found;
}

void check_frame_pixels(const FrameDesc& frame, std::uint32_t index) {
  std::size_t size = std::size_t{frame.pitches[0]} * frame.height;
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, frame.fd, 0);
  if (address == MAP_FAILED) fail("mapping the frame's DMA-BUF: " + std::string(std::strerror(errno)));
  sync_read(frame.fd, DMA_BUF_SYNC_START);
  const auto* bytes = static_cast<const std::uint8_t*>(address);
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(bytes + std::size_t{y} * frame.pitches[0]);
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      std::uint32_t want = corvane::lab::desktop_pixel(x, y, index) & 0x00FFFFFF;
      if ((row[x] & 0x00FFFFFF) != want) {
        char text[128];
        std::snprintf(text, sizeof text, "pixel (%u, %u) is %08x, the pattern has %08x", x, y, row[x], want);
        fail(text);
      }
    }
  }
  sync_read(frame.fd, DMA_BUF_SYNC_END);
  ::munmap(address, size);
  expect(true, "every pixel of the DMA-BUF matches the pattern " + std::to_string(index));
}

void check_cursor(ScanwellContext* context, bool expected, std::int32_t x, std::int32_t y) {
  CursorInfo cursor{};
  int result = scanwell_get_cursor(context, &cursor);
  if (result < 0) fail("scanwell_get_cursor: " + library_error(context));
  if (!expected) {
    expect(cursor.visible == 0, "no cursor on this display");
    scanwell_cursor_release(context, &cursor);
    return;
  }
  expect(cursor.visible != 0 && cursor.pixels != nullptr, "a visible cursor");
  expect(cursor.x == x && cursor.y == y, "the cursor at " + std::to_string(x) + "," + std::to_string(y));
  expect(cursor.width == corvane::lab::cursor_size && cursor.height == corvane::lab::cursor_size, "a 64x64 cursor");
  for (std::uint32_t row = 0; row < cursor.height; ++row) {
    for (std::uint32_t column = 0; column < cursor.width; ++column) {
      std::uint32_t got = cursor.pixels[row * cursor.width + column];
      if (got != corvane::lab::cursor_pixel(column, row)) {
        fail("cursor pixel (" + std::to_string(column) + ", " + std::to_string(row) + ") differs");
      }
    }
  }
  expect(true, "every cursor pixel matches");
  scanwell_cursor_release(context, &cursor);
}

void time_grabs(ScanwellContext* context) {
  constexpr int rounds = 30;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    scanwell_displays_changed(context);
    FrameDesc frame{};
    if (scanwell_grab_desc(context, &frame, frame.release_handle) < 0) fail("grab: " + library_error(context));
    scanwell_frame_release(context, frame.release_handle);
  }
  auto spent = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::printf("info: displays_changed + grab + release: %lld us on average over %d rounds\n",
              static_cast<long long>(spent.count() / rounds), rounds);
}

void check_frame(ScanwellContext* context, const DisplayInfo& display, std::uint32_t index,
                 const Expectations& expected) {
  FrameDesc frame{};
  int result = scanwell_grab_desc(context, &frame, frame.release_handle);
  if (result < 0) fail("grab: " + std::to_string(result) + " " + library_error(context));
  std::printf("info: the frame's descriptor is %s\n", descriptor_target(frame.fd).c_str());
  expect(frame.width == display.width && frame.height == display.height, "the frame has the display's size");
  char modifier[64];
  std::snprintf(modifier, sizeof modifier, "XR24 with modifier 0x%016llx",
                static_cast<unsigned long long>(expected.modifier));
  expect(frame.fourcc == xr24 && frame.modifier == expected.modifier, modifier);
  expect(frame.plane_count == 1 && frame.offsets[0] == 0 && frame.pitches[0] >= frame.width * 4 &&
             frame.offsets[1] == 0 && frame.pitches[1] == 0,
         "one plane at offset 0 with pitch " + std::to_string(frame.pitches[0]));
  check_frame_pixels(frame, index);
  scanwell_frame_release(context, frame.release_handle);
}

// A helper that stops answering is killed, and the next grab starts another.
void check_stopped_helper(ScanwellContext* context, const DisplayInfo& display, const Expectations& expected) {
  auto helpers = children();
  expect(helpers.size() == 1, "one helper running");
  pid_t stopped = helpers.front();
  ::kill(stopped, SIGSTOP);
  FrameDesc frame{};
  auto start = std::chrono::steady_clock::now();
  int result = scanwell_grab_desc(context, &frame, frame.release_handle);
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("info: the grab came back after %lld s: %d %s\n", static_cast<long long>(waited.count()), result,
              library_error(context).c_str());
  expect(result == -ETIMEDOUT, "a stopped helper fails the grab with ETIMEDOUT");
  expect(library_error(context).find("did not answer within 20 s") != std::string::npos, "the error says why");
  expect(::kill(stopped, 0) != 0 && errno == ESRCH, "the stopped helper was killed and reaped");
  check_frame(context, display, 0, expected);
  helpers = children();
  expect(helpers.size() == 1 && helpers.front() != stopped, "the next grab started a new helper");
}

void check_display(const DisplayInfo& display, std::uint32_t index, const Expectations& expected) {
  std::printf("-- %s\n", display.name);
  expect(display.active != 0 && display.crtc_id != 0, std::string(display.name) + " is lit");
  CaptureOpenConfig config{};
  config.device = device;
  config.crtc_id = display.crtc_id;
  config.helper_path = expected.helper.c_str();
  Context context(config);
  const char* render_node = scanwell_render_node(context.handle);
  const char* driver = scanwell_gpu_driver(context.handle);
  if (expected.render_node.empty()) {
    expect(render_node == nullptr, "no render node");
  } else {
    expect(render_node && render_node == expected.render_node, "render node " + expected.render_node);
  }
  expect(driver && driver == expected.driver, "driver " + expected.driver);
  scanwell_displays_changed(context.handle);

  check_frame(context.handle, display, index, expected);
  check_cursor(context.handle, expected.cursor && index == 0, expected.cursor_x, expected.cursor_y);
  expect(scanwell_displays_changed(context.handle) == 0, "no display change reported while nothing changes");
  time_grabs(context.handle);
  if (expected.stop_helper && index == 0) check_stopped_helper(context.handle, display, expected);
}

int watch(const char* connector, const char* ready_file) {
  CaptureOpenConfig config{};
  config.device = device;
  config.crtc_id = find(list_displays(), connector).crtc_id;
  Context context(config);
  scanwell_displays_changed(context.handle);
  int ready = ::open(ready_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (ready < 0) fail(std::string("create ") + ready_file);
  ::close(ready);
  for (int calls = 1; calls <= 1200; ++calls) {
    if (scanwell_displays_changed(context.handle) != 0) {
      std::printf("ok: a change reported after %d calls\n", calls);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fail("no change reported within 60 s");
}

int count_displays(ScanwellContext* context) {
  DisplayInfo entries[16] = {};
  return scanwell_list_displays(context, entries, 16);
}

void write_sysfs(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text << std::flush;
  if (!out) fail("writing " + text + " to " + file.string());
}

void wait_until(const std::string& what, const std::function<bool()>& holds) {
  for (int tries = 0; tries < 300; ++tries) {
    if (holds()) {
      expect(true, what);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fail("no " + what + " within 30 s");
}

int replug() {
  namespace fs = std::filesystem;
  fs::path pci_device = fs::canonical("/sys/class/drm/card0/device");
  fs::path driver = fs::canonical(pci_device / "driver");
  CaptureOpenConfig config{};
  config.device = device;
  {
    Context listing(config);
    expect(count_displays(listing.handle) > 0, "card0 lists its displays");
  }
  write_sysfs(driver / "unbind", pci_device.filename());
  wait_until("card0 gone after the unbind", [] { return !fs::exists(device); });
  expect(scanwell_open(&config) == nullptr, "no context on a card that is gone");
  std::printf("info: %s\n", library_error(nullptr).c_str());
  write_sysfs(driver / "bind", pci_device.filename());
  wait_until("card0 back after the bind", [] { return fs::exists(device); });
  Context again(config);
  expect(count_displays(again.handle) > 0, "a new context lists the displays of the card that came back");
  std::printf("all checks passed\n");
  return 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: scanwell-lab-check [--driver NAME] [--render-node PATH|none] [--modifier none|linear]\n"
               "                          [--stop-helper] HELPER CURSOR_X,CURSOR_Y|none CONNECTOR...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--watch") return watch(argv[2], argv[3]);
  if (argc == 2 && std::string(argv[1]) == "--replug") return replug();
  Expectations expected;
  int next = 1;
  for (; next < argc && std::string(argv[next]).starts_with("--"); ++next) {
    std::string option = argv[next];
    if (option == "--stop-helper") {
      expected.stop_helper = true;
      continue;
    }
    if (next + 1 == argc) usage();
    std::string value = argv[++next];
    if (option == "--driver") {
      expected.driver = value;
    } else if (option == "--render-node") {
      expected.render_node = value == "none" ? "" : value;
    } else if (option == "--modifier" && (value == "none" || value == "linear")) {
      expected.modifier = value == "linear" ? 0 : mod_invalid;
    } else {
      usage();
    }
  }
  if (argc - next < 3) usage();
  expected.helper = argv[next];
  std::string cursor = argv[next + 1];
  expected.cursor = cursor != "none";
  if (expected.cursor && std::sscanf(cursor.c_str(), "%d,%d", &expected.cursor_x, &expected.cursor_y) != 2) usage();
  auto displays = list_displays();
  for (int i = next + 2; i < argc; ++i) {
    check_display(find(displays, argv[i]), static_cast<std::uint32_t>(i - next - 2), expected);
  }
  std::printf("all checks passed\n");
  return 0;
}
