#pragma once
// Tells a still screen from a changing one without keeping a copy of the
// picture: a hash per row, of which each frame re-reads one interleaved
// share (row_phases of them), plus the cursor's signature.
//
// A change that lasts is seen within row_phases frames (at once when it
// spans row_phases rows or more) and is reported once: the frame that shows
// it reads every row, so later looks compare with the picture that was
// encoded. A change that is undone before its rows are sampled again is
// never shown, as if that frame had been dropped. The backend still encodes
// a frame every second or so, which bounds anything the sampling might
// miss.
#include <cstdint>
#include <vector>

#include "engine/software/cursor_image.hpp"
#include "engine/software/frame_mapping.hpp"

namespace corvane {

class ChangeDetector {
 public:
  static constexpr uint32_t row_phases = 8;

  // True when this frame's share of rows or the cursor differs from what
  // was last seen there; the first call answers true. Every call that
  // answers true reads every row.
  bool changed(const PackedPicture& picture, const CursorSignature& cursor);

 private:
  // Reads this frame's share of rows, keeping their hashes.
  bool sampled_rows_differ(const PackedPicture& picture);
  void remember_every_row(const PackedPicture& picture);
  static uint64_t row_hash(const PackedPicture& picture, uint32_t row);

  std::vector<uint64_t> row_hashes_;
  uint32_t phase_ = 0;
  CursorSignature cursor_;
};

}  // namespace corvane
