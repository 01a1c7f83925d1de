#pragma once
// Which FFmpeg software format describes a scan-out buffer that the hwmap
// filter imports into a VA surface.
#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace corvane {

// The software format of the PRIME frames for a DRM fourcc, or nothing
// when the VA-API pipeline cannot import that format.
std::optional<AVPixelFormat> vaapi_software_format(uint32_t fourcc);

}  // namespace corvane
