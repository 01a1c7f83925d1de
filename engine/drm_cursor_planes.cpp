/*
 * Finds a DRM device's cursor planes and builds a reader for their live state. find_cursor_planes
 * opens the device, enables universal planes and atomic, and runs survey_plane over every plane to
 * pick those of cursor type and note property ids by name. The descriptor and ids then go to
 * DrmCursorPlaneReader, whose read fetches one plane's property values by id into a
 * CursorPlaneReading. The unique_ptr deleters free each libdrm result on every return path.
 */
#include "engine/drm_cursor_planes.hpp"

#include <fcntl.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cstring>
#include <string_view>

#include "system/unique_fd.hpp"

namespace corvane {
namespace {

// The value the "type" property holds for a cursor plane in DRM's plane-type enum.
constexpr uint64_t cursor_plane_type = 2;

struct PlaneResourcesDeleter {
  void operator()(drmModePlaneRes* planes) const { drmModeFreePlaneResources(planes); }
};
struct PropertiesDeleter {
  void operator()(drmModeObjectProperties* properties) const {
    drmModeFreeObjectProperties(properties);
  }
};
struct PropertyDeleter {
  void operator()(drmModePropertyRes* property) const { drmModeFreeProperty(property); }
};
using PlaneResources = std::unique_ptr<drmModePlaneRes, PlaneResourcesDeleter>;
using Properties = std::unique_ptr<drmModeObjectProperties, PropertiesDeleter>;
using Property = std::unique_ptr<drmModePropertyRes, PropertyDeleter>;

struct PropertyIds {
  uint32_t fb_id = 0;
  uint32_t crtc_id = 0;
  uint32_t crtc_x = 0;
  uint32_t crtc_y = 0;

  // A zero id means no surveyed plane listed that property name; find_cursor_planes then gives up.
  bool complete() const { return fb_id && crtc_id && crtc_x && crtc_y; }
};

class DrmCursorPlaneReader final : public CursorPlaneReader {
 public:
  DrmCursorPlaneReader(UniqueFd device, const PropertyIds& ids)
      : device_(std::move(device)), ids_(ids) {}

  // Properties absent from the plane's list leave their fields at 0, which the tracker reads as no
  // framebuffer or no CRTC.
  std::optional<CursorPlaneReading> read(uint32_t plane_id) override {
    Properties properties(drmModeObjectGetProperties(device_.get(), plane_id,
                                                     DRM_MODE_OBJECT_PLANE));
    if (!properties) return std::nullopt;
    CursorPlaneReading reading;
    for (uint32_t i = 0; i < properties->count_props; ++i) {
      uint32_t id = properties->props[i];
      uint64_t value = properties->prop_values[i];
      // Narrowed to 32 bits; DRM object ids fit there.
      if (id == ids_.fb_id) reading.fb_id = static_cast<uint32_t>(value);
      if (id == ids_.crtc_id) reading.crtc_id = static_cast<uint32_t>(value);
      // Signed range properties: the position may lie left of or above the CRTC.
      if (id == ids_.crtc_x) reading.crtc_x = static_cast<int32_t>(static_cast<int64_t>(value));
      if (id == ids_.crtc_y) reading.crtc_y = static_cast<int32_t>(static_cast<int64_t>(value));
    }
    return reading;
  }

 private:
  UniqueFd device_;
  PropertyIds ids_;
};

// Notes the ids of the properties the tracker reads; true when the plane is
// a cursor plane.
bool survey_plane(int device, uint32_t plane_id, PropertyIds& ids) {
  // ids accumulates over every plane surveyed, cursor or not; a later plane's id for a name
  // replaces an earlier one.
  Properties properties(drmModeObjectGetProperties(device, plane_id, DRM_MODE_OBJECT_PLANE));
  if (!properties) return false;
  bool cursor = false;
  for (uint32_t i = 0; i < properties->count_props; ++i) {
    Property property(drmModeGetProperty(device, properties->props[i]));
    if (!property) continue;
    std::string_view name = property->name;
    uint32_t id = property->prop_id;
    // A plane whose type property cannot be read stays non-cursor.
    if (name == "type") cursor = properties->prop_values[i] == cursor_plane_type;
    if (name == "FB_ID") ids.fb_id = id;
    if (name == "CRTC_ID") ids.crtc_id = id;
    if (name == "CRTC_X") ids.crtc_x = id;
    if (name == "CRTC_Y") ids.crtc_y = id;
  }
  return cursor;
}

}  // namespace

std::optional<CursorPlanes> find_cursor_planes(const char* device_path) {
  if (!device_path || !*device_path) return std::nullopt;
  UniqueFd device(::open(device_path, O_RDWR | O_CLOEXEC));
  if (!device) return std::nullopt;
  // Without universal planes the plane list holds no cursor planes, and the plane properties read
  // here are exposed to atomic clients.
  if (drmSetClientCap(device.get(), DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1) != 0 ||
      drmSetClientCap(device.get(), DRM_CLIENT_CAP_ATOMIC, 1) != 0) {
    return std::nullopt;
  }
  PlaneResources planes(drmModeGetPlaneResources(device.get()));
  if (!planes) return std::nullopt;
  CursorPlanes found;
  PropertyIds ids;
  for (uint32_t i = 0; i < planes->count_planes; ++i) {
    if (survey_plane(device.get(), planes->planes[i], ids)) {
      found.plane_ids.push_back(planes->planes[i]);
    }
  }
  // No cursor plane, or a property never named, leaves the tracker without planes.
  if (found.plane_ids.empty() || !ids.complete()) return std::nullopt;
  // The descriptor moves into the reader and stays open while the CursorPlanes lives; every
  // earlier return closes it.
  found.reader = std::make_unique<DrmCursorPlaneReader>(std::move(device), ids);
  return found;
}

}  // namespace corvane
