#include "engine/software/change_detector.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

struct Screen {
  static constexpr uint32_t width = 40;
  static constexpr uint32_t height = 30;
  static constexpr size_t pitch = width * 4 + 16;  // padding the rows never compare
  std::vector<uint8_t> bytes = std::vector<uint8_t>(pitch * height, 0x55);
  PackedPicture picture() const { return PackedPicture{bytes.data(), pitch, width, height}; }
};

// How many calls after the change it took to report it; 0: never within
// twice the sampling cycle.
int calls_until_seen(ChangeDetector& detector, const Screen& screen) {
  for (int call = 1; call <= 2 * static_cast<int>(ChangeDetector::row_phases); ++call) {
    if (detector.changed(screen.picture(), CursorSignature{})) return call;
  }
  return 0;
}

TEST(ChangeDetector, StillScreenIsUnchangedAfterTheFirstLook) {
  Screen screen;
  ChangeDetector detector;
  EXPECT_TRUE(detector.changed(screen.picture(), CursorSignature{}));
  EXPECT_EQ(calls_until_seen(detector, screen), 0);
}

// One changed pixel in any row is seen within one sampling cycle, whatever
// phase the detector is in; row padding is not part of the picture.
TEST(ChangeDetector, ChangeInAnyRowIsSeenWithinOneCycle) {
  for (uint32_t row : {0u, 1u, 7u, 8u, 29u}) {
    for (int phase = 0; phase < static_cast<int>(ChangeDetector::row_phases); ++phase) {
      Screen screen;
      ChangeDetector detector;
      detector.changed(screen.picture(), CursorSignature{});
      for (int i = 0; i < phase; ++i) detector.changed(screen.picture(), CursorSignature{});
      screen.bytes[row * Screen::pitch + Screen::width * 4 - 1] ^= 1;
      int seen = calls_until_seen(detector, screen);
      EXPECT_GE(seen, 1) << "row " << row << " phase " << phase;
      EXPECT_LE(seen, static_cast<int>(ChangeDetector::row_phases));
      EXPECT_EQ(calls_until_seen(detector, screen), 0) << "settles again";
    }
  }
  Screen padded;
  ChangeDetector detector;
  detector.changed(padded.picture(), CursorSignature{});
  padded.bytes[5 * Screen::pitch + Screen::width * 4] ^= 1;
  EXPECT_EQ(calls_until_seen(detector, padded), 0);
}

// The picture reported as changed is the one encoded: later looks compare
// with it, so a change over the whole screen (a scroll) is one changed
// frame, not one per row phase whose rows were last read before it.
TEST(ChangeDetector, ChangeIsReportedOnceThenTheScreenIsStillAgain) {
  for (int phase = 0; phase < static_cast<int>(ChangeDetector::row_phases); ++phase) {
    Screen screen;
    ChangeDetector detector;
    detector.changed(screen.picture(), CursorSignature{});
    for (int i = 0; i < phase; ++i) detector.changed(screen.picture(), CursorSignature{});
    for (uint32_t row = 0; row < Screen::height; ++row) screen.bytes[row * Screen::pitch] ^= 1;
    EXPECT_EQ(calls_until_seen(detector, screen), 1) << "phase " << phase;
    EXPECT_EQ(calls_until_seen(detector, screen), 0) << "phase " << phase;
  }
}

TEST(ChangeDetector, CursorChangeIsSeenAtOnce) {
  Screen screen;
  ChangeDetector detector;
  std::vector<uint32_t> pixels(4 * 4, 0xffffffff);
  CursorImage image{3, 4, 4, 4, pixels.data()};
  detector.changed(screen.picture(), signature_of(&image));
  EXPECT_FALSE(detector.changed(screen.picture(), signature_of(&image)));
  pixels[5] = 0x80000000;
  EXPECT_TRUE(detector.changed(screen.picture(), signature_of(&image)));
  image.x = 4;
  EXPECT_TRUE(detector.changed(screen.picture(), signature_of(&image)));
  EXPECT_TRUE(detector.changed(screen.picture(), signature_of(nullptr)));
  EXPECT_FALSE(detector.changed(screen.picture(), signature_of(nullptr)));
}

}  // namespace
}  // namespace corvane
