#pragma once
// Placing the capture display on an X11 desktop with xrandr: beside the
// computer's main display, or over it as a scaled mirror.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "video/display/drm.hpp"

namespace corvane {

// The display the capture display is placed against: the first other
// online display, or the first one at (0, 0) when that one is not there
// (a laptop panel beats an external monitor listed before it). None when
// the capture display is the only one online.
std::optional<Display> reference_display(const std::vector<Display>& displays,
                                         const std::string& capture_name);

// The arguments of the xrandr call that places capture_output.
std::vector<std::string> placing_arguments(const std::string& capture_output,
                                           const std::string& reference_output,
                                           const Display& reference, uint8_t layout);

// How long one xrandr call may take before it is killed: a desktop that
// answers at all answers in well under a second.
inline constexpr std::chrono::milliseconds xrandr_time_limit{10000};

// Places the capture display relative to reference with xrandr, found
// through PATH. The error says why the layout was not applied.
Result<> lay_out_x11(const std::vector<Display>& displays, const std::string& capture_name,
                     const Display& reference, uint8_t layout,
                     std::chrono::milliseconds time_limit = xrandr_time_limit);

}  // namespace corvane
