#include "video/annex_b.hpp"

#include <cstddef>

namespace corvane {
namespace {

// Length of the start code at position, 0 when there is none; the
// four-byte form is taken first so its leading zero is not a NAL byte.
size_t start_code_at(std::span<const uint8_t> bytes, size_t position) {
  size_t left = bytes.size() - position;
  const uint8_t* at = bytes.data() + position;
  if (left >= 4 && at[0] == 0 && at[1] == 0 && at[2] == 0 && at[3] == 1) return 4;
  if (left >= 3 && at[0] == 0 && at[1] == 0 && at[2] == 1) return 3;
  return 0;
}

unsigned nal_type(uint8_t first_byte, bool hevc) {
  return hevc ? (first_byte >> 1) & 0x3F : first_byte & 0x1F;
}

}  // namespace

bool has_parameter_sets(std::span<const uint8_t> packet, bool hevc) {
  bool seen[3] = {false, false, false};
  // H.264: SPS 7, PPS 8. HEVC: VPS 32, SPS 33, PPS 34.
  const unsigned first = hevc ? 32 : 7;
  const size_t wanted = hevc ? 3 : 2;
  auto note = [&](size_t nal_start, size_t nal_end) {
    if (nal_start >= nal_end) return;
    unsigned type = nal_type(packet[nal_start], hevc);
    if (type >= first && type < first + wanted) seen[type - first] = true;
  };

  // The pieces between start codes are the NAL units; the one before the
  // first start code is empty in every stream an encoder writes.
  size_t nal_start = 0;
  for (size_t position = 0; position < packet.size();) {
    size_t code = start_code_at(packet, position);
    if (code == 0) {
      ++position;
      continue;
    }
    note(nal_start, position);
    position += code;
    nal_start = position;
  }
  note(nal_start, packet.size());

  for (size_t i = 0; i < wanted; ++i) {
    if (!seen[i]) return false;
  }
  return true;
}

}  // namespace corvane
