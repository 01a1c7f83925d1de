#include "engine/software/change_detector.hpp"

#include "engine/software/content_hash.hpp"

namespace corvane {

bool ChangeDetector::changed(const PackedPicture& picture, const CursorSignature& cursor) {
  bool first = row_hashes_.size() != picture.height;
  if (first) row_hashes_.assign(picture.height, 0);
  uint32_t start = first ? 0 : phase_;
  uint32_t step = first ? 1 : row_phases;
  phase_ = (phase_ + 1) % row_phases;

  bool differs = first || !(cursor == cursor_);
  cursor_ = cursor;
  size_t row_bytes = size_t{picture.width} * 4;
  for (uint32_t row = start; row < picture.height; row += step) {
    uint64_t hash = content_hash(picture.first_row + picture.pitch * row, row_bytes);
    if (hash != row_hashes_[row]) differs = true;
    row_hashes_[row] = hash;
  }
  return differs;
}

}  // namespace corvane
