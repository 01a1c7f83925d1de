#pragma once
// The bit-level writing of the test VA driver's coded output: fields of a
// NAL unit's payload, most significant bit first, and the emulation
// prevention that makes the payload a NAL unit.
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::test {

class BitWriter {
 public:
  void bit(uint32_t value) {
    if (used_ % 8 == 0) bytes_.push_back(0);
    if (value) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
    ++used_;
  }
  void bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void unsigned_exp_golomb(uint32_t value) {
    uint32_t coded = value + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    bits(0, length);
    bits(coded, length + 1);
  }
  void signed_exp_golomb(int32_t value) {
    unsigned_exp_golomb(value > 0 ? static_cast<uint32_t>(2 * value - 1)
                                  : static_cast<uint32_t>(-2 * value));
  }
  void align_with_zeros() {
    while (used_ % 8 != 0) bit(0);
  }
  // rbsp_trailing_bits: the stop bit, then zeros to the byte boundary.
  void trailing_bits() {
    bit(1);
    align_with_zeros();
  }
  void byte(uint8_t value) { bits(value, 8); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t used_ = 0;
};

// raw with an emulation prevention byte before every 0-3 that follows two
// zeros.
inline std::vector<uint8_t> escape(std::span<const uint8_t> raw) {
  std::vector<uint8_t> escaped;
  int zeros = 0;
  for (uint8_t value : raw) {
    if (zeros >= 2 && value <= 3) {
      escaped.push_back(3);
      zeros = 0;
    }
    escaped.push_back(value);
    zeros = value == 0 ? zeros + 1 : 0;
  }
  return escaped;
}

}  // namespace corvane::test
