// display-layout-check: selects the capture display and lays out the
// desktop as corvane does before video starts, through the real xrandr
// against the X server on DISPLAY, then prints what it got:
//   display-layout-check LAYOUT WIDTHxHEIGHT DEADLINE_SECONDS [DISPLAY_NAME]
//   -> "selected card0-Virtual-2 1024x768 at (800, 0)"
// LAYOUT is the KVM's layout byte (1 right of, 0 mirror); DEADLINE_SECONDS
// bounds the wait for the desktop to adopt the size (0: none); DISPLAY_NAME
// stands for the KVM's capture_display setting. The layout's own lines go
// to standard error. Exits 1 when selection fails or finds nothing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log.hpp"
#include "video/display/display_layout.hpp"

namespace corvane::lab {
namespace {

// No KVM session here: waiting is plain sleeping and nothing ends it.
class SleepingWaits final : public VideoWaits {
 public:
  explicit SleepingWaits(std::optional<std::string> setting) : setting_(std::move(setting)) {}
  Clock& clock() override { return steady_clock(); }
  Result<> serve(Clock::duration length) override {
    steady_clock().sleep_for(length);
    return {};
  }
  bool session_ending() override { return false; }
  std::optional<std::string> worker_failure() override { return std::nullopt; }
  std::optional<std::string> capture_display_setting() override { return setting_; }

 private:
  std::optional<std::string> setting_;
};

struct Arguments {
  LayoutRequest request;
  int deadline_seconds = 0;
  std::optional<std::string> display;
};

std::optional<Arguments> parse(int argc, char** argv) {
  if (argc != 4 && argc != 5) return std::nullopt;
  Arguments arguments;
  unsigned width = 0, height = 0;
  int layout = -1;
  if (std::sscanf(argv[1], "%d", &layout) != 1 || (layout != 0 && layout != 1)) return std::nullopt;
  if (std::sscanf(argv[2], "%ux%u", &width, &height) != 2) return std::nullopt;
  if (std::sscanf(argv[3], "%d", &arguments.deadline_seconds) != 1) return std::nullopt;
  arguments.request.layout = static_cast<uint8_t>(layout);
  arguments.request.width = width;
  arguments.request.height = height;
  arguments.request.relayout = true;
  if (argc == 5) arguments.display = argv[4];
  return arguments;
}

int run(Arguments& arguments) {
  std::optional<Clock::time_point> deadline;
  if (arguments.deadline_seconds > 0) {
    deadline = steady_clock().now() + std::chrono::seconds(arguments.deadline_seconds);
  }
  arguments.request.reselection_deadline = &deadline;
  SleepingWaits waits(arguments.display);
  DisplaySelection selection;
  auto selected = select_and_lay_out(selection, arguments.request, waits);
  if (!selected) {
    print_line("error: " + selected.error().message);
    return 1;
  }
  if (!*selected) {
    print_line("no display");
    return 1;
  }
  const DisplayInfo& info = (*selected)->info;
  print_line("selected " + (*selected)->name() + " " + std::to_string(info.width) + "x" +
             std::to_string(info.height) + " at (" + std::to_string(info.x) + ", " +
             std::to_string(info.y) + ")");
  return 0;
}

}  // namespace
}  // namespace corvane::lab

int main(int argc, char** argv) {
  auto arguments = corvane::lab::parse(argc, argv);
  if (!arguments) {
    corvane::log_line(
        "usage: display-layout-check LAYOUT WIDTHxHEIGHT DEADLINE_SECONDS [DISPLAY_NAME]");
    return 2;
  }
  return corvane::lab::run(*arguments);
}
