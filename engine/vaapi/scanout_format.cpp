/*
 * Maps DRM fourccs to the FFmpeg software formats that have the same memory layout.
 */
#include "engine/vaapi/scanout_format.hpp"

#include <drm_fourcc.h>

namespace corvane {

std::optional<AVPixelFormat> vaapi_software_format(uint32_t fourcc) {
  switch (fourcc) {
    // DRM names a little-endian word from its high bits down, while FFmpeg names bytes in memory
    // order, so XBGR8888 becomes RGB0.
    case DRM_FORMAT_XBGR8888:
      return AV_PIX_FMT_RGB0;
    case DRM_FORMAT_XRGB8888:
      return AV_PIX_FMT_BGR0;
    case DRM_FORMAT_RGB565:
      return AV_PIX_FMT_RGB565LE;
    case DRM_FORMAT_ARGB8888:
      return AV_PIX_FMT_BGRA;
    case DRM_FORMAT_ABGR8888:
      return AV_PIX_FMT_RGBA;
    case DRM_FORMAT_NV12:
      return AV_PIX_FMT_NV12;
    case DRM_FORMAT_XRGB2101010:
      return AV_PIX_FMT_X2RGB10LE;
    default:
      return std::nullopt;
  }
}

}  // namespace corvane
