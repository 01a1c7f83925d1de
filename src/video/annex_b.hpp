#pragma once
// The encoders hand out Annex-B byte streams; the KVM wants to know which
// access units carry the parameter sets a decoder can start from.
#include <cstdint>
#include <span>

namespace corvane {

// true when packet holds a whole set of parameter sets: SPS and PPS for
// H.264, VPS, SPS and PPS for HEVC.
bool has_parameter_sets(std::span<const uint8_t> packet, bool hevc);

}  // namespace corvane
