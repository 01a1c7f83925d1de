/*
 * Supplies the NVENC pipeline's cursor each frame. With cursor planes, update asks find_plane for
 * the plane showing a framebuffer, takes the position from its properties, and calls fetch for the
 * image only when the framebuffer differs or the cached image has aged past refetch_after_ns.
 * fetch copies the library's pixels into cache_ and then releases the library's record, so the
 * record handed out points into tracker memory. Without planes, every update goes through
 * update_from_library.
 */
#include "engine/cursor_tracker.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/drm_cursor_planes.hpp"
#include "engine/engine_log.hpp"

namespace corvane {
namespace {

// An image older than this is fetched again even on the same framebuffer:
// a client may redraw its cursor buffer in place.
constexpr int64_t refetch_after_ns = 249'999'999;

// crtc 0 accepts a plane on any CRTC; otherwise only a plane on that exact CRTC counts.
bool on_crtc(const CursorPlaneReading& reading, uint32_t crtc) {
  return crtc == 0 ? reading.crtc_id != 0 : reading.crtc_id == crtc;
}

}  // namespace

int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CursorTracker::CursorTracker(std::optional<CursorPlanes> planes, uint32_t crtc,
                             MonotonicNanoseconds now)
    : planes_(std::move(planes)), crtc_(crtc), now_(std::move(now)) {
  if (planes_) return;
  engine_log(engine_normal, EngineTag::kms,
             "cursor plane properties unreadable; the cursor comes through libscanwell on every "
             "frame");
}

CursorTracker open_cursor_tracker(const char* device_path, uint32_t crtc) {
  return CursorTracker(find_cursor_planes(device_path), crtc);
}

int CursorTracker::fetch(const CaptureLibrary& library, void* context) {
  CursorInfo fetched{};
  int result = library.scanwell_get_cursor(context, &fetched);
  if (result >= 0) {
    cache_.record = fetched;
    // Computed in 64 bits so width times height cannot wrap; 256 x 256 gives 65536 pixels.
    uint64_t count = uint64_t{fetched.width} * fetched.height;
    cache_.visible = fetched.visible != 0 && fetched.pixels != nullptr;
    if (cache_.visible) {
      // A copy: the library's memory is gone after the release below.
      cache_.pixels.assign(fetched.pixels, fetched.pixels + count);
    } else {
      cache_.pixels.clear();
    }
    // Repoints the record at the tracker's copy, or null when hidden, never at the library's
    // memory.
    cache_.record.pixels = cache_.visible ? cache_.pixels.data() : nullptr;
  }
  // Runs on success and failure alike, so the library's record is always released.
  library.scanwell_cursor_release(context, &fetched);
  return result;
}

std::optional<CursorPlaneReading> CursorTracker::find_plane() {
  auto& ids = planes_->plane_ids;
  for (auto plane = ids.begin(); plane != ids.end(); ++plane) {
    auto reading = planes_->reader->read(*plane);
    if (!reading || reading->fb_id == 0 || !on_crtc(*reading, crtc_)) continue;
    // The plane found now is the one to look at first next frame.
    std::rotate(ids.begin(), plane, plane + 1);
    return reading;
  }
  return std::nullopt;
}

int CursorTracker::update_from_library(const CaptureLibrary& library, void* context,
                                       CursorInfo& cursor) {
  int result = fetch(library, context);
  if (result < 0) return result;
  cursor = cache_.visible ? cache_.record : CursorInfo{};
  return 0;
}

int CursorTracker::update(const CaptureLibrary& library, void* context, CursorInfo& cursor) {
  cursor = CursorInfo{};
  if (!planes_) return update_from_library(library, context, cursor);

  auto plane = find_plane();
  if (!plane) {
    // Clearing forces a fetch when a plane shows again, even on the same framebuffer.
    fetched_framebuffer_ = 0;
    return 0;
  }
  int64_t now = now_();
  // Fetched at time 0, the image is reused through 249,999,999 ns and fetched again from
  // 250,000,000 ns.
  if (plane->fb_id != fetched_framebuffer_ || now - fetched_at_ > refetch_after_ns) {
    int result = fetch(library, context);
    if (result < 0) return result;
    // A hidden image leaves the framebuffer and time unrecorded, so the next frame fetches again;
    // the cursor stays empty.
    if (!cache_.visible) return 0;
    fetched_framebuffer_ = plane->fb_id;
    fetched_at_ = now;
  }
  cursor = cache_.record;
  // The position comes from the plane, not the library, so a moving cursor needs no fetch.
  cursor.x = plane->crtc_x;
  cursor.y = plane->crtc_y;
  cursor.visible = 1;
  return 0;
}

}  // namespace corvane
