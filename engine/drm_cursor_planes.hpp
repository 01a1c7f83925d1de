#pragma once
// The cursor planes of a DRM device, read through a descriptor of the
// engine's own.
#include <optional>

#include "engine/cursor_planes.hpp"

namespace corvane {

// Opens the device, finds its cursor planes and the ids of the "FB_ID",
// "CRTC_ID", "CRTC_X" and "CRTC_Y" properties. Nothing when the path is
// empty, the device or its client capabilities refuse, it has no cursor
// plane or a property is missing.
std::optional<CursorPlanes> find_cursor_planes(const char* device_path);

}  // namespace corvane
