#pragma once
// The video messages as the KVM sees them: what corvane sends on channel 1
// taken apart, and video.config built the way the KVM writes it. A payload
// that does not fit its layout is an error value, never a crash: whatever
// corvane sends is what the gadget is there to check.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "wire/encode.hpp"
#include "wire/kvm_event.hpp"

namespace corvane::lab {

// video.state as it came: the flag word too, so a test sees every bit.
struct VideoRegistration {
  uint32_t flags = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;

  bool offered() const { return (flags & 1u) != 0; }
};

// video.access_unit: the fixed fields and a view of the Annex-B data, which
// lives as long as the payload.
struct ReceivedAccessUnit {
  AccessUnitInfo info;
  std::span<const uint8_t> data;
};

Result<VideoRegistration> parse_video_state(std::span<const uint8_t> payload);
Result<VideoStatus> parse_video_status(std::span<const uint8_t> payload);
Result<ReceivedAccessUnit> parse_access_unit(std::span<const uint8_t> payload);

std::vector<uint8_t> video_config_payload(const VideoConfig& config);

// One line's worth of fields, "name=value" separated by blanks.
std::string describe(const VideoRegistration& registration);
std::string describe(const VideoStatus& status);
std::string describe(const VideoConfig& config);

}  // namespace corvane::lab
