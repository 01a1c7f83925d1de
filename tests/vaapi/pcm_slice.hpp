#pragma once
// The test VA driver's coded slices: FFmpeg's packed slice header followed
// by slice data in which every macroblock is I_PCM (CAVLC), so a real
// decoder shows exactly the NV12 samples the driver was given.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace corvane::test {

// The 384 samples of one macroblock in I_PCM order: 256 luma (16 rows of
// 16), 64 Cb, 64 Cr (8 rows of 8 each).
using MacroblockSamples = std::function<void(uint32_t mb_x, uint32_t mb_y, uint8_t* samples)>;

struct PcmSlice {
  std::span<const uint8_t> packed_header;  // Annex-B slice NAL as FFmpeg wrote it
  uint32_t header_bits = 0;                // its bit length, start code included
  bool intra = true;                       // an I slice; else P (each MB gets a skip run 0)
  uint32_t first_macroblock = 0;
  uint32_t macroblocks = 0;
  uint32_t width_in_macroblocks = 0;
};

// The whole slice NAL unit with its start code, emulation prevention
// applied; empty when the packed header is not an Annex-B NAL unit.
std::vector<uint8_t> pcm_slice_nal(const PcmSlice& slice, const MacroblockSamples& samples);

}  // namespace corvane::test
