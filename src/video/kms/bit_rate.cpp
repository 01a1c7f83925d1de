/*
 * Derives capture bit rates from display size and the KVM's requests. default_kbps takes the
 * reference row nearest in pixel count, scales its rate by the pixel ratio, multiplies by 1.8 and
 * then lifts it by a factor between 2 and 1. target_kbps caps a requested rate at twice the
 * default. fps_request and kbps_request turn out-of-range or zero requests into none.
 */
#include "video/kms/bit_rate.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace corvane {
namespace {

struct ReferenceRate {
  uint32_t width;
  uint32_t height;
  uint32_t kbps;
};

// Every row's width times height fits in u32; the largest, 7680x4320, is 33,177,600.
constexpr ReferenceRate reference_rates[] = {
    {640, 480, 400},    {800, 600, 500},    {1024, 768, 800},   {1280, 720, 1000},
    {1366, 768, 1100},  {1440, 900, 1300},  {1600, 900, 1500},  {1920, 1080, 2073},
    {2048, 1080, 2200}, {2560, 1440, 3000}, {3440, 1440, 4000}, {3840, 2160, 5000},
    {7680, 4320, 12000},
};

constexpr uint32_t u32_max = std::numeric_limits<uint32_t>::max();

uint32_t clamp_to_u32(float value) {
  // NaN and values at or below zero give 0; values from 2^32 up saturate.
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return u32_max;
  return static_cast<uint32_t>(value);
}

uint32_t pixel_count(uint32_t width, uint32_t height) {
  // The product is taken in 64 bits and saturates, so a huge size cannot wrap to a small one.
  uint64_t pixels = uint64_t{width} * height;
  return pixels > u32_max ? u32_max : static_cast<uint32_t>(pixels);
}

const ReferenceRate& nearest_reference(uint32_t pixels) {
  const ReferenceRate* nearest = &reference_rates[0];
  uint32_t nearest_distance = u32_max;
  for (const ReferenceRate& row : reference_rates) {
    uint32_t row_pixels = row.width * row.height;
    // Absolute distance in pixels; because the comparison below is strict, a tie keeps the
    // earlier, smaller row.
    uint32_t distance = pixels > row_pixels ? pixels - row_pixels : row_pixels - pixels;
    if (distance < nearest_distance) {
      nearest = &row;
      nearest_distance = distance;
    }
  }
  return *nearest;
}

}  // namespace

uint32_t default_kbps(uint32_t width, uint32_t height) {
  uint32_t pixels = pixel_count(width, height);
  const ReferenceRate& row = nearest_reference(pixels);
  float scale = static_cast<float>(pixels) / static_cast<float>(row.width * row.height);
  float base = static_cast<float>(clamp_to_u32(std::round(scale * static_cast<float>(row.kbps))));
  float x = base * 1.8f;
  // Twice the rate at small sizes, falling towards the plain rate for very
  // large ones, where the table already pays for the pixels.
  if (x > 2000.0f) {
    // 1920x1080 matches its row exactly: base 2073, x = 3731.4, and the factor is 1 + 1/2.7314,
    // about 1.366, giving 5097 kbps.
    x = x * (1.0f + 1.0f / ((x - 2000.0f) * 0.001f + 1.0f));
  } else {
    // 640x480: base 400, x = 720, doubled to 1440 kbps.
    x = x * 2.0f;
  }
  return clamp_to_u32(std::trunc(x));
}

uint32_t target_kbps(uint32_t default_rate, uint32_t requested) {
  // The doubling saturates at u32 max instead of wrapping; for a default of 5097 the ceiling is
  // 10194, so a request for 20000 becomes 10194.
  uint32_t ceiling = default_rate > u32_max / 2 ? u32_max : default_rate * 2;
  return requested < ceiling ? requested : ceiling;
}

std::optional<uint32_t> fps_request(uint32_t maximum_fps) {
  // 0 and anything from native_fps (120) up mean no cap.
  if (maximum_fps >= 1 && maximum_fps < native_fps) return maximum_fps;
  return std::nullopt;
}

std::optional<uint32_t> kbps_request(uint32_t bitrate_kbps) {
  if (bitrate_kbps == 0) return std::nullopt;
  return bitrate_kbps;
}

}  // namespace corvane
