#include "pcm_slice.hpp"

#include "bit_writer.hpp"

namespace corvane::test {
namespace {

constexpr uint32_t i_pcm_in_i_slice = 25;
constexpr uint32_t i_pcm_in_p_slice = 30;  // after the five P macroblock types

size_t start_code_length(std::span<const uint8_t> nal) {
  if (nal.size() >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1) return 4;
  if (nal.size() >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) return 3;
  return 0;
}

// The payload without emulation prevention bytes, and how many there were
// within the first limit bytes.
std::vector<uint8_t> unescape(std::span<const uint8_t> escaped, size_t& removed, size_t limit) {
  std::vector<uint8_t> raw;
  removed = 0;
  int zeros = 0;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (zeros >= 2 && escaped[i] == 3) {
      if (i < limit) ++removed;
      zeros = 0;
      continue;
    }
    raw.push_back(escaped[i]);
    zeros = escaped[i] == 0 ? zeros + 1 : 0;
  }
  return raw;
}

}  // namespace

std::vector<uint8_t> pcm_slice_nal(const PcmSlice& slice, const MacroblockSamples& samples) {
  // Rebuilds a slice NAL unit in which every macroblock is PCM, starting from a packed slice
  // header. The header's exact bit count is recovered with its emulation prevention bytes removed.
  // Each macroblock's type code and its 384 caller-supplied samples follow, byte-aligned, and the
  // whole payload is escaped again behind the header's own start code. An empty result means the
  // header was unusable.
  size_t prefix = start_code_length(slice.packed_header);
  if (prefix == 0 || slice.header_bits < prefix * 8 || slice.width_in_macroblocks == 0) return {};
  std::span<const uint8_t> escaped = slice.packed_header.subspan(prefix);
  // header_bits counts escaped bits including the start code, so header_bytes is how many escaped
  // payload bytes the header touches, rounded up; for example, 70 bits behind a 4-byte prefix
  // gives (70 - 32 + 7) / 8 = 5.
  size_t header_bytes = (slice.header_bits - prefix * 8 + 7) / 8;
  size_t removed = 0;
  std::vector<uint8_t> raw = unescape(escaped, removed, header_bytes);
  // Only escape bytes inside the header shorten it, by 8 bits each; those in the slice data beyond
  // it are dropped with the rest.
  uint64_t raw_bits = slice.header_bits - prefix * 8 - removed * 8;
  if (raw_bits > raw.size() * 8) return {};

  BitWriter writer;
  for (uint64_t i = 0; i < raw_bits; ++i) writer.bit((raw[i / 8] >> (7 - i % 8)) & 1);
  uint8_t block[384];
  for (uint32_t n = 0; n < slice.macroblocks; ++n) {
    uint32_t address = slice.first_macroblock + n;
    // In a non-intra slice each macroblock is preceded by a zero skip run, so no macroblock is
    // skipped.
    if (!slice.intra) writer.unsigned_exp_golomb(0);
    writer.unsigned_exp_golomb(slice.intra ? i_pcm_in_i_slice : i_pcm_in_p_slice);
    writer.align_with_zeros();
    samples(address % slice.width_in_macroblocks, address / slice.width_in_macroblocks, block);
    for (uint8_t sample : block) writer.byte(sample);
  }
  writer.trailing_bits();

  std::vector<uint8_t> nal(slice.packed_header.begin(), slice.packed_header.begin() + prefix);
  std::vector<uint8_t> payload = escape(writer.bytes());
  nal.insert(nal.end(), payload.begin(), payload.end());
  return nal;
}

}  // namespace corvane::test
