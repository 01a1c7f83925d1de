#pragma once
// The rate-control, HRD and frame-rate parameters that a running VA-API
// encoder receives with every picture after an in-place rate change. They
// carry the values FFmpeg's encoder derives for VBR from a bit rate of
// kbps x 1000 and a peak of kbps x 2500, so the stream goes on as if it
// had been opened with the new rates.
#include <array>
#include <cstdint>
#include <optional>

namespace corvane {

// Each record is a whole VA misc-parameter buffer: the 32-bit misc type,
// then the payload.
struct RateParameters {
  std::array<uint8_t, 64> rate_control{};
  std::array<uint8_t, 28> hrd{};
  std::array<uint8_t, 28> frame_rate{};
};

// The peak bit rate (kbps x 2500 bit/s) is a 32-bit field: larger rates
// have no in-place form.
inline constexpr int32_t max_injected_kbps = 1717986;

// The records for positive fps and kbps up to max_injected_kbps; nothing
// otherwise.
std::optional<RateParameters> rate_parameters(int32_t fps, int32_t kbps);

}  // namespace corvane
