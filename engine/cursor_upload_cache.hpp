#pragma once
// What was last uploaded into the cursor texture. A cursor that only moves
// keeps its size and bytes, so it is uploaded once and then only drawn.
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane {

class CursorUploadCache {
 public:
  // True when an image of width x height at pixels (width * height 32-bit
  // pixels) is exactly the one last stored.
  bool holds(uint32_t width, uint32_t height, const uint32_t* pixels) const {
    if (width != width_ || height != height_ || pixels_.empty()) return false;
    return std::memcmp(pixels_.data(), pixels, pixels_.size() * sizeof(uint32_t)) == 0;
  }

  void store(uint32_t width, uint32_t height, const uint32_t* pixels) {
    width_ = width;
    height_ = height;
    pixels_.assign(pixels, pixels + static_cast<size_t>(width) * height);
  }

 private:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<uint32_t> pixels_;
};

}  // namespace corvane
