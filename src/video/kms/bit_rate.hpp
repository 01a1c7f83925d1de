#pragma once
// The bit rates of a capture session: the default for a display's size and
// the target when the KVM asks for one.
#include <cstdint>
#include <optional>

namespace corvane {

// The rate that looks right at this size, from a table of common sizes
// scaled by pixel count and lifted so that small screens stay sharp.
uint32_t default_kbps(uint32_t width, uint32_t height);

// What the KVM asked for, but never more than twice the default.
uint32_t target_kbps(uint32_t default_rate, uint32_t requested);

// The frame rate every session runs at unless the KVM asks for less.
inline constexpr uint32_t native_fps = 120;

// The KVM's frame-rate request when it is below the native rate.
std::optional<uint32_t> fps_request(uint32_t maximum_fps);

// The KVM's bit-rate request; 0 asks for none.
std::optional<uint32_t> kbps_request(uint32_t bitrate_kbps);

}  // namespace corvane
