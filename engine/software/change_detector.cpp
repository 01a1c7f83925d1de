#include "engine/software/change_detector.hpp"

#include "engine/software/content_hash.hpp"

namespace corvane {

bool ChangeDetector::changed(const PackedPicture& picture, const CursorSignature& cursor) {
  bool differs = row_hashes_.size() != picture.height || !(cursor == cursor_);
  cursor_ = cursor;
  if (!differs) differs = sampled_rows_differ(picture);
  phase_ = (phase_ + 1) % row_phases;
  // A changed picture is encoded whole, so the next looks compare with all
  // of it: rows last read a cycle ago would report the same change once
  // more for every phase.
  if (differs) remember_every_row(picture);
  return differs;
}

bool ChangeDetector::sampled_rows_differ(const PackedPicture& picture) {
  bool differs = false;
  for (uint32_t row = phase_; row < picture.height; row += row_phases) {
    uint64_t hash = row_hash(picture, row);
    if (hash != row_hashes_[row]) differs = true;
    row_hashes_[row] = hash;
  }
  return differs;
}

void ChangeDetector::remember_every_row(const PackedPicture& picture) {
  row_hashes_.resize(picture.height);
  for (uint32_t row = 0; row < picture.height; ++row) row_hashes_[row] = row_hash(picture, row);
}

uint64_t ChangeDetector::row_hash(const PackedPicture& picture, uint32_t row) {
  return content_hash(picture.first_row + picture.pitch * row, size_t{picture.width} * 4);
}

}  // namespace corvane
