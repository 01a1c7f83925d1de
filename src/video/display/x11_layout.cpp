/*
 * Places the capture display against a reference display by running xrandr twice. lay_out_x11
 * looks the capture display up by name and refuses connector ids that more than one display
 * carries. It then runs `xrandr --props` to map DRM connector ids to output names, and runs one
 * placing call built by placing_arguments. Both runs go through run_captured with the same time
 * limit, and a timeout is reported as the limit rather than as an OS error. reference_display
 * chooses the display to place against, for the caller to pass in as reference.
 */
#include "video/display/x11_layout.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "system/captured_run.hpp"
#include "system/lossy_utf8.hpp"
#include "system/utf8.hpp"
#include "video/display/display_layout.hpp"
#include "video/display/xrandr_outputs.hpp"

namespace corvane {
namespace {

const std::string xrandr = "xrandr";

// xrandr names outputs, not GPUs: a connector id that two cards share
// could place the wrong display.
bool ambiguous(const std::vector<Display>& displays, uint32_t connector_id) {
  // Counts the displays whose connector_id matches; two cards that each have connector 34 give a
  // count of 2, so 34 is ambiguous.
  return std::ranges::count(displays, connector_id,
                            [](const Display& display) { return display.info.connector_id; }) > 1;
}

// xrandr waits on the X server: one that hangs must not hold the run loop.
std::expected<CapturedRun, int> run_xrandr(const std::vector<std::string>& args,
                                           std::chrono::milliseconds time_limit) {
  return run_captured(xrandr, args, captured_stream_limit, time_limit);
}

std::string no_answer(std::chrono::milliseconds time_limit) {
  return "xrandr did not finish within " + std::to_string(time_limit.count()) + " ms";
}

Result<std::vector<XrandrConnector>> x11_connectors(std::chrono::milliseconds time_limit) {
  auto run = run_xrandr({"--props"}, time_limit);
  // ETIMEDOUT is checked before the general error so that a timed-out run names the limit in
  // milliseconds instead of the OS text.
  if (!run && run.error() == ETIMEDOUT) return fail(no_answer(time_limit));
  if (!run) return fail(os_error_text(run.error()));
  // Only the captured standard output is parsed here; its exit status is not consulted.
  return parse_xrandr_connectors(run->output);
}

Result<> run_placing(const std::string& capture_output, const std::vector<std::string>& args,
                     std::chrono::milliseconds time_limit) {
  auto run = run_xrandr(args, time_limit);
  if (!run && run.error() == ETIMEDOUT) return fail(no_answer(time_limit));
  if (!run) {
    return fail("could not run xrandr; display layout requires X11: " + os_error_text(run.error()));
  }
  // Success needs a normal exit with status 0; a nonzero exit or a death by signal falls through
  // to the stderr message.
  if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) return {};
  // Lossy decoding keeps bytes that are not UTF-8 from failing the message; trimming drops
  // xrandr's trailing newline.
  std::string reason = from_utf8_lossy(run->error);
  return fail("xrandr could not place " + capture_output + ": " +
              std::string(trim_unicode_whitespace(reason)));
}

}  // namespace

std::optional<Display> reference_display(const std::vector<Display>& displays,
                                         const std::string& capture_name) {
  // Pointers into displays, so that only the chosen Display is copied into the result.
  std::vector<const Display*> others;
  for (const Display& display : displays) {
    if (display.online() && display.name() != capture_name) others.push_back(&display);
  }
  // Empty when the capture display is the only online one, or when no display is online.
  if (others.empty()) return std::nullopt;
  // The first candidate whose primary() holds wins; when none does, the first candidate in list
  // order is used.
  auto at_origin = std::ranges::find_if(others, &Display::primary);
  return at_origin != others.end() ? **at_origin : *others.front();
}

std::vector<std::string> placing_arguments(const std::string& capture_output,
                                           const std::string& reference_output,
                                           const Display& reference, uint8_t layout) {
  // Any layout value other than layout_right_of mirrors: for a 1920x1080 reference the call ends
  // in "--same-as <ref> --scale-from 1920x1080", scaling the capture output to cover it.
  if (layout == layout_right_of) {
    return {"--output", capture_output, "--right-of", reference_output};
  }
  std::string scale_from =
      std::to_string(reference.info.width) + "x" + std::to_string(reference.info.height);
  return {"--output", capture_output, "--same-as", reference_output, "--scale-from", scale_from};
}

Result<> lay_out_x11(const std::vector<Display>& displays, const std::string& capture_name,
                     const Display& reference, uint8_t layout,
                     std::chrono::milliseconds time_limit) {
  auto capture = std::ranges::find(displays, capture_name, &Display::name);
  // The capture display has to be in displays itself; reference comes from the caller and is not
  // looked up.
  if (capture == displays.end()) return fail("selected display is unavailable");
  // Checked before xrandr runs, so an ambiguous layout never starts a process.
  if (ambiguous(displays, capture->info.connector_id) ||
      ambiguous(displays, reference.info.connector_id)) {
    return fail("X11 layout has ambiguous connector identifiers across GPUs");
  }
  auto connectors = x11_connectors(time_limit);
  if (!connectors) return std::unexpected(connectors.error());
  // output_for_connector also returns none when two different outputs carry the id.
  auto capture_output = output_for_connector(*connectors, capture->info.connector_id);
  if (!capture_output) return fail("desktop does not support X11 display layout changes");
  auto reference_output = output_for_connector(*connectors, reference.info.connector_id);
  if (!reference_output) return fail("reference display has no X11 output");
  // capture_output goes into the error text as well as into the arguments.
  return run_placing(*capture_output,
                     placing_arguments(*capture_output, *reference_output, reference, layout),
                     time_limit);
}

}  // namespace corvane
