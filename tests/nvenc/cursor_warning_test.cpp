// Which cursor an NVENC frame draws, and that a troubled cursor is
// reported once per run of frames, not once per frame.
#include "engine/nvenc/cursor_warning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop/stderr_capture.hpp"

namespace corvane {
namespace {

using test::StderrCapture;

const uint32_t pixel = 0xffffffff;

CursorInfo cursor(uint32_t width, uint32_t height, uint32_t visible = 1) {
  CursorInfo info{};
  info.x = 5;
  info.y = 6;
  info.width = width;
  info.height = height;
  info.pixels = &pixel;
  info.visible = visible;
  return info;
}

struct Frame {
  int queried;
  CursorInfo reported;
  bool drawn;        // the reported cursor comes back to be drawn
  const char* line;  // "" for none
};

TEST(CursorWarning, EachRunOfTroubleIsReportedOnce) {
  const std::vector<Frame> frames = {
      {0, cursor(64, 64), true, ""},
      {0, cursor(1100, 32), false, "[KMSNVENC] cursor larger than 1024x1024 not drawn\n"},
      {0, cursor(1100, 32), false, ""},
      {0, cursor(32, 1025), false, ""},
      // Hidden, the big cursor is no trouble: the warning re-arms.
      {0, cursor(1100, 32, 0), true, ""},
      {0, cursor(1100, 32), false, "[KMSNVENC] cursor larger than 1024x1024 not drawn\n"},
      // Other trouble in the same run stays silent too.
      {-5, CursorInfo{}, false, ""},
      {0, CursorInfo{}, true, ""},
      {-5, CursorInfo{}, false, "[KMSNVENC] cursor query failed: -5\n"},
      {-5, CursorInfo{}, false, ""},
      {0, CursorInfo{}, true, ""},
      {-32, CursorInfo{}, false, "[KMSNVENC] cursor query failed: -32\n"},
      {0, cursor(1024, 1024), true, ""},
  };
  CursorWarning warning;
  int index = 0;
  for (const Frame& frame : frames) {
    StderrCapture log;
    CursorInfo drawn = warning.to_draw(frame.queried, frame.reported);
    EXPECT_EQ(log.text(), frame.line) << "frame " << index;
    if (frame.drawn) {
      EXPECT_EQ(drawn.width, frame.reported.width) << "frame " << index;
      EXPECT_EQ(drawn.pixels, frame.reported.pixels) << "frame " << index;
      EXPECT_EQ(drawn.x, frame.reported.x) << "frame " << index;
    } else {
      EXPECT_EQ(drawn.visible, 0u) << "frame " << index;
      EXPECT_EQ(drawn.pixels, nullptr) << "frame " << index;
    }
    ++index;
  }
}

}  // namespace
}  // namespace corvane
