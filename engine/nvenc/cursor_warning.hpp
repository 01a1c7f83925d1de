#pragma once
// Which cursor an NVENC frame draws, and the warning when it cannot draw
// the one reported: given once per run of troubled frames, not per frame.
#include "engine/engine.h"

namespace corvane {

class CursorWarning {
 public:
  // The cursor to draw for the tracker's answer (its result and record):
  // none after a failed query ("cursor query failed: " + result) or for a
  // drawable cursor wider or taller than 1024 pixels ("cursor larger than
  // 1024x1024 not drawn"). Each line goes out under KMSNVENC unless the
  // previous frame already had trouble; a frame without trouble re-arms it.
  CursorInfo to_draw(int queried, const CursorInfo& cursor);

  bool given() const { return given_; }

 private:
  CursorInfo trouble(const char* message);
  bool given_ = false;
};

}  // namespace corvane
