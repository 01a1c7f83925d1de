#pragma once
// What a decoded capture of kms-desktop's screen must show: its test
// pattern with the test cursor blended over it where kms-desktop put it,
// converted the way the software encoder converts (BT.601 limited range,
// chroma averaged over 2x2), so that a decoded picture compares with it by
// PSNR. Shared by the lab's capture checks (picture-check,
// software-lab-check).
#include <cstdint>
#include <optional>

#include "engine/decoded_video.hpp"

namespace corvane::lab {

struct CursorSpot {
  int x = 0;  // the cursor image's top left corner on the screen
  int y = 0;
};

// OUTPUT_INDEX is the output's place in kms-desktop's command line (0 for
// the first, the one that carries the cursor); no cursor: none is shown.
// SCROLL is how far kms-desktop --animate has scrolled the pattern left.
test::Picture reference_picture(int width, int height, uint32_t output_index,
                                std::optional<CursorSpot> cursor, uint32_t scroll = 0);

}  // namespace corvane::lab
