/*
 * Tests when CursorTracker reads cursor planes, when it asks the capture library for the cursor
 * image, and what it puts into CursorInfo. Plane readings come from a table the test edits between
 * frames, read through TablePlaneReader, which also records the read order; the image comes from
 * the fake library that the fixture binds and whose counters it resets; time is now_, which the
 * tests advance. FetchRule cases replay frames and check the fetch count and the drawn cursor
 * after each one; the other tests cover searching planes on any CRTC, failed fetches, the copied
 * image, and trackers without planes or devices.
 */
#include "engine/cursor_tracker.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <vector>

#include "engine/fake_scanwell.hpp"
#include "loop/stderr_capture.hpp"

using corvane::test::StderrCapture;

namespace corvane {
namespace {

// Cursor planes as a table the test changes between frames; records the
// order in which planes are read.
struct PlaneTable {
  // operator[] inserts nullopt for an id never set, so such a plane reads as unreadable.
  std::map<uint32_t, std::optional<CursorPlaneReading>> planes;
  std::vector<uint32_t> reads;
};

class TablePlaneReader final : public CursorPlaneReader {
 public:
  explicit TablePlaneReader(PlaneTable& table) : table_(table) {}
  // The read is recorded before the answer, so reads of missing planes count as well.
  std::optional<CursorPlaneReading> read(uint32_t plane_id) override {
    table_.reads.push_back(plane_id);
    return table_.planes[plane_id];
  }

 private:
  PlaneTable& table_;
};

constexpr uint32_t captured_crtc = 7;
// Value-initialized, with framebuffer 0; the cases use it for a plane that shows nothing.
constexpr CursorPlaneReading hidden{};
// What the library's 4x2 image holds at index i.
uint32_t pixel(uint32_t i) { return fake_cursor_pixel(i % 4, i / 4, 4, 2); }

// Field order is framebuffer, CRTC, x, y.
CursorPlaneReading shown(uint32_t fb, int32_t x, int32_t y, uint32_t crtc = captured_crtc) {
  return {fb, crtc, x, y};
}

class CursorTrackerTest : public ::testing::Test {
 protected:
  // The fake's state lives beyond one test, so its counters are zeroed and its cursor set to a 4x2
  // image at 500,600, the position a tracker without planes reports.
  CursorTrackerTest() : fake_(fake_scanwell_at(FAKE_SCANWELL)), library_(fake_binding(FAKE_SCANWELL)) {
    fake_.cursor_calls = 0;
    fake_.cursor_release_calls = 0;
    fake_.cursor = FakeCursor{0, 500, 600, 4, 2, 1};
  }

  CursorTracker tracker(std::vector<uint32_t> plane_ids, uint32_t crtc = captured_crtc) {
    CursorPlanes planes{std::make_unique<TablePlaneReader>(table_), std::move(plane_ids)};
    // The clock captures this, so advancing now_ moves the tracker's time; a tracker must not
    // outlive its fixture.
    return CursorTracker(std::move(planes), crtc, [this] { return now_; });
  }

  int update(CursorTracker& tracker, CursorInfo& cursor) {
    return tracker.update(library_, nullptr, cursor);
  }

  FakeScanwell& fake_;
  CaptureLibrary library_;
  PlaneTable table_;
  int64_t now_ = 1'000'000'000;
};

struct Frame {
  int64_t after_ns;                  // since the previous frame
  std::optional<CursorPlaneReading> plane;  // of the one cursor plane
  bool library_visible = true;       // what the library reports if asked
  int fetches;                       // library fetches so far
  bool drawn;                        // a cursor comes back
};

struct FetchCase {
  const char* name;
  std::vector<Frame> frames;
};

void PrintTo(const FetchCase& fetch_case, std::ostream* out) { *out << fetch_case.name; }

class FetchRule : public CursorTrackerTest, public ::testing::WithParamInterface<FetchCase> {};

// Each frame advances the clock, sets the plane and the library's visibility, and every fetch is
// matched by a release.
TEST_P(FetchRule, FetchesOnlyForANewFramebufferOrAnOldImage) {
  CursorTracker tracked = tracker({31});
  for (size_t i = 0; i < GetParam().frames.size(); ++i) {
    const Frame& frame = GetParam().frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    now_ += frame.after_ns;
    table_.planes[31] = frame.plane;
    fake_.cursor.visible = frame.library_visible;
    CursorInfo cursor{};
    ASSERT_EQ(update(tracked, cursor), 0);
    EXPECT_EQ(fake_.cursor_calls, frame.fetches);
    EXPECT_EQ(fake_.cursor_release_calls, fake_.cursor_calls);
    if (!frame.drawn) {
      EXPECT_EQ(cursor.visible, 0u);
      EXPECT_EQ(cursor.pixels, nullptr);
      continue;
    }
    // The position is the plane's, never the library's.
    EXPECT_EQ(cursor.visible, 1u);
    EXPECT_EQ(cursor.x, frame.plane->crtc_x);
    EXPECT_EQ(cursor.y, frame.plane->crtc_y);
    ASSERT_NE(cursor.pixels, nullptr);
    EXPECT_EQ(cursor.width, 4u);
    // Index 7 is the last pixel of the 4x2 image.
    EXPECT_EQ(cursor.pixels[7], pixel(7));
  }
}

// Times are since the first fetch: 16,000,000 plus 233,999,999 is 249,999,999 ns, still one fetch;
// at 250,000,000 the image counts as old and is fetched again, and one nanosecond after that
// refetch it is fresh. A plane gone or shown elsewhere forgets framebuffer 9, so its return
// fetches anew; a plane's CRTC 0 is not the tracker's any-CRTC.
INSTANTIATE_TEST_SUITE_P(
    CursorTracker, FetchRule,
    ::testing::Values(
        FetchCase{"MovingWithinTheQuarterSecond",
                  {{0, shown(9, 10, 20), true, 1, true},
                   {16'000'000, shown(9, 11, 22), true, 1, true},
                   {233'999'999, shown(9, -5, 30), true, 1, true}}},
        FetchCase{"AQuarterSecondAndOneNanosecondLater",
                  {{0, shown(9, 10, 20), true, 1, true},
                   {249'999'999, shown(9, 10, 20), true, 1, true},
                   {1, shown(9, 10, 20), true, 2, true},
                   {1, shown(9, 10, 20), true, 2, true}}},
        FetchCase{"NewFramebufferAtOnce",
                  {{0, shown(9, 10, 20), true, 1, true},
                   {1'000'000, shown(12, 10, 20), true, 2, true},
                   {1'000'000, shown(12, 10, 20), true, 2, true}}},
        FetchCase{"LibraryHidesIt",
                  {{0, shown(9, 10, 20), false, 1, false},
                   {1'000'000, shown(9, 10, 20), false, 2, false},
                   {1'000'000, shown(9, 10, 20), true, 3, true},
                   {1'000'000, shown(9, 10, 20), true, 3, true}}},
        FetchCase{"PlaneGoneForgetsTheFramebuffer",
                  {{0, shown(9, 10, 20), true, 1, true},
                   {1'000'000, hidden, true, 1, false},
                   {1'000'000, std::nullopt, true, 1, false},
                   {1'000'000, shown(9, 10, 20), true, 2, true}}},
        FetchCase{"OtherCrtcIsNotOurs",
                  {{0, shown(9, 10, 20, 8), true, 0, false},
                   {1'000'000, shown(9, 10, 20, 0), true, 0, false},
                   {1'000'000, shown(9, 10, 20), true, 1, true}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Tracker CRTC 0 accepts any CRTC: the first read stops at 31, the first shown plane; the next
// starts at 31, where the cursor was, then tries the rest in order; the third finds 32 at once.
TEST_F(CursorTrackerTest, AnyCrtcTakesTheFirstShownPlaneAndLooksThereFirstNextTime) {
  CursorTracker tracked = tracker({30, 31, 32}, 0);
  table_.planes[30] = hidden;
  table_.planes[31] = shown(9, 1, 2, 8);
  table_.planes[32] = shown(10, 3, 4, 5);
  CursorInfo cursor{};
  ASSERT_EQ(update(tracked, cursor), 0);
  EXPECT_EQ(cursor.x, 1);
  EXPECT_EQ(table_.reads, (std::vector<uint32_t>{30, 31}));

  table_.reads.clear();
  table_.planes[31] = hidden;
  ASSERT_EQ(update(tracked, cursor), 0);
  EXPECT_EQ(cursor.x, 3);
  EXPECT_EQ(table_.reads, (std::vector<uint32_t>{31, 30, 32}));

  table_.reads.clear();
  ASSERT_EQ(update(tracked, cursor), 0);
  EXPECT_EQ(table_.reads, (std::vector<uint32_t>{32}));
  EXPECT_EQ(tracked.framebuffer_id(), 10u);
}

// The failure's result is returned and its cursor released; 1 ms later, well inside the quarter
// second, the fetch is tried again, so a failure caches nothing.
TEST_F(CursorTrackerTest, FailedFetchIsReportedAndReleasedAndTriedAgain) {
  CursorTracker tracked = tracker({31});
  table_.planes[31] = shown(9, 10, 20);
  fake_.cursor.result = -5;
  CursorInfo cursor{};
  EXPECT_EQ(update(tracked, cursor), -5);
  EXPECT_EQ(fake_.cursor_release_calls, 1);
  fake_.cursor.result = 0;
  now_ += 1'000'000;
  EXPECT_EQ(update(tracked, cursor), 0);
  EXPECT_EQ(fake_.cursor_calls, 2);
  EXPECT_EQ(cursor.visible, 1u);
}

TEST_F(CursorTrackerTest, CachedImageOutlivesTheLibrarysMemory) {
  CursorTracker tracked = tracker({31});
  table_.planes[31] = shown(9, 10, 20);
  CursorInfo cursor{};
  ASSERT_EQ(update(tracked, cursor), 0);
  // The fake scribbled over its own copy when the cursor was released.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(cursor.pixels[i], pixel(i)) << i;
  now_ += 1'000'000;
  ASSERT_EQ(update(tracked, cursor), 0);
  // One millisecond later the cached image serves and nothing is fetched.
  EXPECT_EQ(fake_.cursor_calls, 1);
  EXPECT_EQ(cursor.pixels[0], pixel(0));
}

TEST_F(CursorTrackerTest, WithoutPlanesTheLibraryIsAskedEveryFrame) {
  StderrCapture log;
  CursorTracker tracked(std::nullopt, captured_crtc);
  // Logged once, when the tracker is built without planes.
  EXPECT_EQ(log.text(),
            "[KMS] cursor plane properties unreadable; the cursor comes through libscanwell on "
            "every frame\n");
  EXPECT_FALSE(tracked.usable());
  CursorInfo cursor{};
  for (int frame = 1; frame <= 3; ++frame) {
    ASSERT_EQ(tracked.update(library_, nullptr, cursor), 0);
    EXPECT_EQ(fake_.cursor_calls, frame);
    // With no plane to go by, the position is the library's.
    EXPECT_EQ(cursor.x, 500);
    EXPECT_EQ(cursor.y, 600);
    EXPECT_EQ(cursor.pixels[3], pixel(3));
  }
  fake_.cursor.visible = 0;
  ASSERT_EQ(tracked.update(library_, nullptr, cursor), 0);
  EXPECT_EQ(cursor.visible, 0u);
  EXPECT_EQ(cursor.pixels, nullptr);
  fake_.cursor.visible = 1;
  // Visible without pixels is drawn as no cursor.
  fake_.cursor.has_pixels = false;
  ASSERT_EQ(tracked.update(library_, nullptr, cursor), 0);
  EXPECT_EQ(cursor.visible, 0u);
  fake_.cursor.result = -19;
  EXPECT_EQ(tracked.update(library_, nullptr, cursor), -19);
  // Errors are returned, and every fetch is still released.
  EXPECT_EQ(fake_.cursor_release_calls, fake_.cursor_calls);
}

TEST(CursorTrackerSetUp, DeviceWithoutCursorPlanesLeavesTheTrackerUnusable) {
  // An empty path, a missing file and a device that is not a card all leave the tracker unusable
  // and log the same line.
  for (const char* path : {"", "/nonexistent/card0", "/dev/null"}) {
    StderrCapture log;
    CursorTracker tracked = open_cursor_tracker(path, 0);
    EXPECT_FALSE(tracked.usable()) << path;
    EXPECT_NE(log.text().find("cursor plane properties unreadable"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace corvane
