#pragma once
// Where the cursor tracker reads the cursor planes' state: the DRM device
// in production, a table in the tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace corvane {

// A cursor plane's properties as the kernel holds them now.
struct CursorPlaneReading {
  uint32_t fb_id = 0;    // 0: no framebuffer, nothing shown
  uint32_t crtc_id = 0;  // 0: not on any CRTC
  int32_t crtc_x = 0;    // the image's left edge on that CRTC
  int32_t crtc_y = 0;
};

class CursorPlaneReader {
 public:
  virtual ~CursorPlaneReader() = default;
  // Nothing when the plane's properties cannot be read.
  virtual std::optional<CursorPlaneReading> read(uint32_t plane_id) = 0;
};

struct CursorPlanes {
  std::unique_ptr<CursorPlaneReader> reader;
  std::vector<uint32_t> plane_ids;  // the cursor planes, in the order the device lists them
};

}  // namespace corvane
