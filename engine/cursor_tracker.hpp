#pragma once
// The NVENC pipeline's cursor: its position read from the cursor plane
// every frame, its image fetched through the capture library only when the
// plane shows another framebuffer or the last fetch is more than 250 ms
// old. Fetching goes through the helper and costs far more than a property
// read, and a cursor that only moves keeps its framebuffer.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/capture_library.hpp"
#include "engine/cursor_planes.hpp"

namespace corvane {

// Nanoseconds of the monotonic clock.
using MonotonicNanoseconds = std::function<int64_t()>;
int64_t steady_nanoseconds();

class CursorTracker {
 public:
  // Tracks the cursor planes on crtc (0: any CRTC). Without planes the
  // tracker is unusable and says so in the log: every update then asks the
  // library.
  CursorTracker(std::optional<CursorPlanes> planes, uint32_t crtc,
                MonotonicNanoseconds now = steady_nanoseconds);

  bool usable() const { return planes_.has_value(); }

  // The cursor to draw this frame: an empty record when none is shown, the
  // cached image otherwise (its pixels belong to the tracker and stay
  // valid until the next update). 0, or the library's negative result of a
  // failed fetch.
  int update(const CaptureLibrary& library, void* context, CursorInfo& cursor);

  // The framebuffer the cached image was fetched for; 0 when none.
  uint32_t framebuffer_id() const { return fetched_framebuffer_; }

 private:
  struct Cache {
    CursorInfo record{};  // pixels point into `pixels`, or are null
    bool visible = false;
    std::vector<uint32_t> pixels;
  };

  int fetch(const CaptureLibrary& library, void* context);
  std::optional<CursorPlaneReading> find_plane();
  int update_from_library(const CaptureLibrary& library, void* context, CursorInfo& cursor);

  std::optional<CursorPlanes> planes_;
  uint32_t crtc_;
  MonotonicNanoseconds now_;
  uint32_t fetched_framebuffer_ = 0;
  int64_t fetched_at_ = 0;
  Cache cache_;
};

// Set up on a DRM device through a descriptor of the tracker's own.
CursorTracker open_cursor_tracker(const char* device_path, uint32_t crtc);

}  // namespace corvane
