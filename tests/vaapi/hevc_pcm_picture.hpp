#pragma once
// The test VA driver's HEVC output: a whole IDR access unit of its own
// making (parameter sets, then one slice per 32x32 coding tree block, each
// block a single PCM coding unit), so a real decoder shows exactly the NV12
// samples the driver was given. FFmpeg's packed headers are not used: its
// sequence parameter set turns PCM off, and HEVC has no CAVLC to fall back
// on, so the few bins around each PCM block go through CABAC.
#include <cstdint>
#include <functional>
#include <vector>

namespace corvane::test {

inline constexpr uint32_t hevc_block_size = 32;

// The 1536 samples of the block at (block_x, block_y) in PCM order: 1024
// luma (32 rows of 32), 256 Cb, 256 Cr (16 rows of 16 each).
using BlockSamples = std::function<void(uint32_t block_x, uint32_t block_y, uint8_t* samples)>;

// The access unit, in Annex-B form, of a width x height picture (both
// even); blocks past the picture's edge are cropped by the conformance
// window.
std::vector<uint8_t> hevc_pcm_access_unit(uint32_t width, uint32_t height,
                                          const BlockSamples& samples);

}  // namespace corvane::test
