#pragma once
// Before video starts, and whenever the KVM asks for another size or
// layout: which display to capture, placed on an X11 desktop next to or
// over the computer's main display, and whether the desktop then gave it
// the size the KVM asked for. A layout that cannot be applied is logged
// and the display is captured as it is: video never stops for it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "system/clock.hpp"
#include "video/display/capture_display.hpp"
#include "video/display/drm.hpp"

namespace corvane {

// What the video service lends a wait for displays: the session's other
// events keep being served while it waits, and a session that ends stops it.
class VideoWaits {
 public:
  virtual ~VideoWaits() = default;
  virtual Clock& clock() = 0;
  // Serves the session's waiting events for up to length (zero: only what
  // is already waiting). An error ends the wait with its text.
  virtual Result<> serve(Clock::duration length) = 0;
  // The session is ending normally (a stop, a staged update).
  virtual bool session_ending() = 0;
  // The first failed send of the writer, which ends the session.
  virtual std::optional<std::string> worker_failure() = 0;
  // The KVM's capture_display setting as it is now.
  virtual std::optional<std::string> capture_display_setting() = 0;
};

// How long the capture display may take to appear.
inline constexpr std::chrono::seconds capture_display_wait{10};
inline constexpr std::chrono::milliseconds capture_display_poll{250};

// The KVM's layout byte.
inline constexpr uint8_t layout_mirror = 0;
inline constexpr uint8_t layout_right_of = 1;

struct LayoutRequest {
  uint8_t layout = layout_right_of;
  uint32_t width = 0;
  uint32_t height = 0;
  // Until when the desktop may take to adopt the size; cleared once passed.
  std::optional<Clock::time_point>* reselection_deadline = nullptr;
  bool relayout = false;
};

// The capture display once it can be selected, or none when the session
// ends first. Errors: not found within capture_display_wait (naming every
// display), several KVM displays, a listing error, a worker failure.
Result<std::optional<Display>> await_capture_display(DisplaySelection& selection,
                                                     VideoWaits& waits,
                                                     const std::filesystem::path& root = "/");

// The display to configure, after the requested layout was applied (or
// logged as not applied) and the desktop had its chance to adopt the size.
Result<std::optional<Display>> select_and_lay_out(DisplaySelection& selection,
                                                  const LayoutRequest& request,
                                                  VideoWaits& waits,
                                                  const std::filesystem::path& root = "/");

// Clears the reselection deadline once it has passed.
void settle_reselection_deadline(std::optional<Clock::time_point>& deadline, Clock& clock);

}  // namespace corvane
