#include "frame_planes.hpp"

#include <xf86drm.h>

#include <algorithm>
#include <cerrno>

#include "drm_records.hpp"

namespace scanwell {

namespace {

// A caller with CAP_SYS_ADMIN (the library inside a root process) gets GEM
// handles from GETFB2, each one new and each one to be closed.
void close_handles(int device, const drmModeFB2& framebuffer) {
  const auto* begin = std::begin(framebuffer.handles);
  for (const auto* handle = begin; handle != std::end(framebuffer.handles); ++handle) {
    if (*handle == 0 || std::find(begin, handle, *handle) != handle) continue;
    drm_gem_close request{};
    request.handle = *handle;
    drmIoctl(device, DRM_IOCTL_GEM_CLOSE, &request);
  }
}

FramePlanes plane0_of(const FrameReply& reply) {
  FramePlanes planes;
  planes.pitches[0] = reply.pitch;
  planes.modifier = reply.modifier;
  return planes;
}

}  // namespace

std::optional<FramePlanes> planes_of(const drmModeFB2& framebuffer, const FrameReply& reply) {
  FramePlanes planes;
  planes.modifier = (framebuffer.flags & DRM_MODE_FB_MODIFIERS) ? framebuffer.modifier : drm_format_mod_invalid;
  bool same = framebuffer.width == reply.width && framebuffer.height == reply.height &&
              framebuffer.pixel_format == reply.fourcc && framebuffer.pitches[0] == reply.pitch &&
              planes.modifier == reply.modifier;
  if (!same) return std::nullopt;
  // The kernel fills the pitches of the format's planes and zeroes the rest.
  planes.count = 0;
  while (planes.count < 4 && framebuffer.pitches[planes.count] != 0) {
    planes.offsets[planes.count] = framebuffer.offsets[planes.count];
    planes.pitches[planes.count] = framebuffer.pitches[planes.count];
    ++planes.count;
  }
  return planes;
}

PlaneQuery query_planes(int device, const FrameReply& reply) {
  Framebuffer framebuffer{drmModeGetFB2(device, reply.fb_id)};
  if (!framebuffer) {
    if (errno == ENOENT) return {PlaneQuery::replaced, {}};
    return {PlaneQuery::not_queryable, plane0_of(reply)};
  }
  close_handles(device, *framebuffer);
  auto planes = planes_of(*framebuffer, reply);
  if (!planes) return {PlaneQuery::replaced, {}};
  return {PlaneQuery::described, *planes};
}

}  // namespace scanwell
