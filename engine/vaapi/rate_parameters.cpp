/*
 * Encodes a frame rate and bit rate as the three VA misc-parameter records, each the 32-bit misc
 * type followed by libva's payload copied byte for byte; the static_asserts pin the payload sizes
 * that the record arrays are sized for.
 */
#include "engine/vaapi/rate_parameters.hpp"

#include <va/va.h>

#include <cstring>

namespace corvane {
namespace {

static_assert(sizeof(VAEncMiscParameterRateControl) == 60, "libva's rate-control payload");
static_assert(sizeof(VAEncMiscParameterHRD) == 24, "libva's HRD payload");
static_assert(sizeof(VAEncMiscParameterFrameRate) == 24, "libva's frame-rate payload");

template <size_t Size, typename Payload>
void write_record(std::array<uint8_t, Size>& record, VAEncMiscParameterType type,
                  const Payload& payload) {
  static_assert(Size == sizeof(uint32_t) + sizeof(Payload));
  uint32_t misc_type = type;
  std::memcpy(record.data(), &misc_type, sizeof misc_type);
  std::memcpy(record.data() + sizeof misc_type, &payload, sizeof payload);
}

}  // namespace

std::optional<RateParameters> rate_parameters(int32_t fps, int32_t kbps) {
  if (fps <= 0 || kbps <= 0 || kbps > max_injected_kbps) return std::nullopt;
  // target / peak is always 40 (percent): the kbps x 1000 bit rate against the kbps x 2500 peak.
  // Computing in 64 bits keeps target from overflowing for any accepted kbps.
  uint64_t peak = static_cast<uint64_t>(kbps) * 2500;
  uint64_t target = static_cast<uint64_t>(kbps) * 100000;

  VAEncMiscParameterRateControl rate_control{};
  rate_control.bits_per_second = static_cast<uint32_t>(peak);
  rate_control.target_percentage = static_cast<uint32_t>(target / peak);
  rate_control.window_size = 1000;
  rate_control.ICQ_quality_factor = 1;

  VAEncMiscParameterHRD hrd{};
  // Three quarters of the peak: 2000 kbps gives 3,750,000 of a 5,000,000-bit buffer.
  hrd.initial_buffer_fullness = static_cast<uint32_t>(static_cast<uint64_t>(kbps) * 7500 / 4);
  hrd.buffer_size = static_cast<uint32_t>(peak);

  VAEncMiscParameterFrameRate frame_rate{};
  // The numerator fps goes in the low 16 bits and the denominator 1 in the high 16.
  frame_rate.framerate = static_cast<uint32_t>(fps) | (1u << 16);

  RateParameters parameters;
  write_record(parameters.rate_control, VAEncMiscParameterTypeRateControl, rate_control);
  write_record(parameters.hrd, VAEncMiscParameterTypeHRD, hrd);
  write_record(parameters.frame_rate, VAEncMiscParameterTypeFrameRate, frame_rate);
  return parameters;
}

}  // namespace corvane
