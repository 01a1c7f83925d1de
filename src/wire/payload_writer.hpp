/*
 * Appends fields to one byte vector in call order, writing each integer with store_le at the old
 * end, and hands the vector out through take.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "wire/byte_order.hpp"

namespace corvane {

// Builds a payload field by field, in layout order.
class PayloadWriter {
 public:
  // expected_size only reserves capacity; the payload's size is whatever the written fields add up
  // to.
  explicit PayloadWriter(size_t expected_size = 0) { bytes_.reserve(expected_size); }

  PayloadWriter& u8(uint8_t value) { return put(value); }
  PayloadWriter& u16(uint16_t value) { return put(value); }
  PayloadWriter& u32(uint32_t value) { return put(value); }
  PayloadWriter& u64(uint64_t value) { return put(value); }
  PayloadWriter& bytes(std::span<const uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // Raw bytes with no length or terminator.
  PayloadWriter& text(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }

  // Moves the bytes out and leaves the writer's vector moved-from, so take is called once, last.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  template <class T>
  PayloadWriter& put(T value) {
    size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    store_le(bytes_.data() + at, value);
    return *this;
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace corvane
