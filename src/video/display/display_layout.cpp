/*
 * Chooses the capture display while the session keeps running: each wait goes through VideoWaits,
 * serving the session's events between polls of the display listing. select_and_lay_out waits for
 * a display and settles the deadline. When asked, it applies an X11 layout, selects again because
 * that may change the lit displays, and then, when the size is expected to follow, polls until it
 * does or the deadline passes. An empty optional means the session is ending; layout failures are
 * only logged.
 */
#include "video/display/display_layout.hpp"

#include <algorithm>

#include "log.hpp"
#include "video/display/x11_layout.hpp"

namespace corvane {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Serves events until length has passed, however soon each serve returns.
Result<> wait_serving(VideoWaits& waits, Clock::duration length) {
  Clock& clock = waits.clock();
  auto until = clock.now() + length;
  // serve may return early, so each call gets only the time left: with 250 ms asked, a serve
  // returning after 100 ms is followed by one of up to 150 ms.
  for (auto now = clock.now(); now < until; now = clock.now()) {
    if (auto served = waits.serve(until - now); !served) return served;
  }
  return {};
}

std::string size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// nothing_to_place means no reference display was found, so the display needs no second selection.
enum class Placement { nothing_to_place, attempted };

// A layout that cannot be applied is only logged: the display is captured
// as it is.
Placement lay_out(const Display& selected, const LayoutRequest& request,
                  const std::filesystem::path& root) {
  auto displays = list_displays(root);
  if (!displays) {
    log_line("requested display layout not applied: " + displays.error().message);
    return Placement::attempted;
  }
  auto reference = reference_display(*displays, selected.name());
  if (!reference) return Placement::nothing_to_place;
  if (auto placed = lay_out_x11(*displays, selected.name(), *reference, request.layout); !placed) {
    log_line("requested display layout not applied: " + placed.error().message);
  }
  return Placement::attempted;
}

// Mirroring leaves the size to the reference display while another display
// stays lit, so only then is there nothing to wait for.
bool adoption_expected(const Display& display, const LayoutRequest& request,
                       const std::filesystem::path& root) {
  // Only KVM displays are awaited. A mirror with two displays online gives false; a mirror with
  // just one, or any other layout, gives true.
  if (!kvm_display_names(root).contains(display.name())) return false;
  return request.layout != layout_mirror || online_display_names(root).size() <= 1;
}

// Waits, until the reselection deadline, for the desktop to give the
// capture display the requested size, and says whether it did. The display
// comes back as it is now.
Result<std::optional<Display>> await_adoption(Display display, const LayoutRequest& request,
                                              VideoWaits& waits,
                                              const std::filesystem::path& root) {
  Clock& clock = waits.clock();
  const std::string name = display.name();
  const auto start = clock.now();
  // Null when no deadline was passed or it has been cleared; the loop then checks the size once
  // and returns.
  const Clock::time_point* deadline =
      request.reselection_deadline && *request.reselection_deadline
          ? &**request.reselection_deadline
          : nullptr;
  for (;;) {
    auto found = find_display(name, root);
    // A failed lookup keeps the last known state of the display.
    if (found && found->display) display = *found->display;
    if (display.info.width == request.width && display.info.height == request.height) {
      auto elapsed = duration_cast<milliseconds>(clock.now() - start).count();
      log_line("capture display " + name + " has " + size_text(request.width, request.height) +
               " after " + std::to_string(elapsed) + " ms");
      return display;
    }
    auto now = clock.now();
    if (!deadline || now >= *deadline) {
      log_line("capture display " + name + " kept " +
               size_text(display.info.width, display.info.height) +
               "; the desktop did not adopt " + size_text(request.width, request.height));
      return display;
    }
    if (waits.session_ending()) return std::optional<Display>{};
    if (auto failure = waits.worker_failure()) return fail(*failure);
    // Each wait is capped at the poll interval or at the time left before the deadline.
    auto served = wait_serving(waits, std::min<Clock::duration>(capture_display_poll, *deadline - now));
    if (!served) return std::unexpected(served.error());
  }
}

}  // namespace

Result<std::optional<Display>> await_capture_display(DisplaySelection& selection,
                                                     VideoWaits& waits,
                                                     const std::filesystem::path& root) {
  Clock& clock = waits.clock();
  // detected keeps the latest listing's description, so the timeout error names what was last
  // seen.
  const auto deadline = clock.now() + capture_display_wait;
  std::string detected;
  for (;;) {
    if (clock.now() >= deadline) return fail("KVM display not found; detected: " + detected);
    if (waits.session_ending()) return std::optional<Display>{};
    if (auto failure = waits.worker_failure()) return fail(*failure);
    // Read again on every pass, so a setting the KVM changes during the wait takes effect.
    set_requested(selection, waits.capture_display_setting());
    auto displays = list_displays(root);
    if (!displays) return std::unexpected(displays.error());
    detected = describe_displays(*displays);
    auto picked = select_capture_display(*displays, selection, root);
    if (!picked) return std::unexpected(picked.error());
    if (picked->display) {
      log_line("capture display selected: " + detected);
      return picked->display;
    }
    if (auto served = wait_serving(waits, capture_display_poll); !served) {
      return std::unexpected(served.error());
    }
  }
}

Result<std::optional<Display>> select_and_lay_out(DisplaySelection& selection,
                                                  const LayoutRequest& request,
                                                  VideoWaits& waits,
                                                  const std::filesystem::path& root) {
  auto selected = await_capture_display(selection, waits, root);
  // Errors and a session that is ending pass straight through.
  if (!selected || !*selected) return selected;
  if (request.reselection_deadline) {
    // A deadline already past is cleared here, so await_adoption checks only once.
    settle_reselection_deadline(*request.reselection_deadline, waits.clock());
  }
  if (!request.relayout) return selected;
  if (lay_out(**selected, request, root) == Placement::nothing_to_place) return selected;
  // Placing may have changed which displays are lit and how large.
  auto placed = await_capture_display(selection, waits, root);
  // Adoption is awaited only on the display selected after placing, and only when its size is
  // expected to follow.
  if (!placed || !*placed || !adoption_expected(**placed, request, root)) return placed;
  return await_adoption(**placed, request, waits, root);
}

void settle_reselection_deadline(std::optional<Clock::time_point>& deadline, Clock& clock) {
  if (deadline && clock.now() >= *deadline) deadline.reset();
}

}  // namespace corvane
