// The VA-API pipeline's pure parts: the format table, the rate parameter
// bytes, the PRIME and import descriptors and the video-processing
// parameters.
#include <drm_fourcc.h>
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "engine/vaapi/prime_descriptor.hpp"
#include "engine/vaapi/rate_parameters.hpp"
#include "engine/vaapi/scanout_format.hpp"
#include "engine/vaapi/vpp_parameters.hpp"

namespace corvane {
namespace {

// Copies the word at position index, bytes 4×index to 4×index+3, in host byte order. The memcpy
// avoids reading a uint32_t from a byte pointer that may not be aligned. The caller must keep
// 4×index+4 within the span.
uint32_t word_at(std::span<const uint8_t> bytes, size_t index) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + index * 4, 4);
  return word;
}

// Splits the whole record into 32-bit words so that a test can compare a full record at once,
// padding included. Trailing bytes short of a full word are dropped: 10 bytes give 2 words.
std::vector<uint32_t> words(std::span<const uint8_t> bytes) {
  std::vector<uint32_t> all;
  for (size_t i = 0; i < bytes.size() / 4; ++i) all.push_back(word_at(bytes, i));
  return all;
}

TEST(VaapiScanoutFormat, MapsTheImportableFourccsAndNothingElse) {
  struct Case {
    uint32_t fourcc;
    std::optional<AVPixelFormat> format;
  };
  // Seven importable fourccs map to their FFmpeg pixel formats. The last three, AR30, BGRX and
  // zero, must come back empty, so the table maps only what is listed and has no fallback.
  const Case cases[] = {
      {DRM_FORMAT_XBGR8888, AV_PIX_FMT_RGB0},
      {DRM_FORMAT_XRGB8888, AV_PIX_FMT_BGR0},
      {DRM_FORMAT_RGB565, AV_PIX_FMT_RGB565LE},
      {DRM_FORMAT_ARGB8888, AV_PIX_FMT_BGRA},
      {DRM_FORMAT_ABGR8888, AV_PIX_FMT_RGBA},
      {DRM_FORMAT_NV12, AV_PIX_FMT_NV12},
      {DRM_FORMAT_XRGB2101010, AV_PIX_FMT_X2RGB10LE},
      {808669761, std::nullopt},  // AR30
      {DRM_FORMAT_BGRX8888, std::nullopt},
      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vaapi_software_format(c.fourcc), c.format) << c.fourcc;
  }
}

// The expected words are rebuilt here from fps and kbps. For 30 fps at 2000 kbps the second
// rate-control word is 2000×2500 = 5,000,000, the second HRD word is 2000×7500/4 = 3,750,000, and
// the frame-rate word is 30 | 65536 = 65566.
TEST(VaapiRateParameters, RecordsCarryTheVbrValuesFfmpegWouldDerive) {
  struct Case {
    int32_t fps, kbps;
  };
  for (Case c : {Case{30, 2000}, Case{60, 5097}, Case{1, 1}, Case{144, 1717986}}) {
    auto parameters = rate_parameters(c.fps, c.kbps);
    ASSERT_TRUE(parameters) << c.kbps;
    uint32_t kbps = static_cast<uint32_t>(c.kbps);
    std::vector<uint32_t> rate_control{1,           kbps * 2500, 40, 1000, 0, 0, 0, 0, 1,
                                       0,           0,           0,  0,    0, 0, 0};
    EXPECT_EQ(words(parameters->rate_control), rate_control) << c.kbps;
    // The product is taken in 64 bits because kbps×7500 passes 32 bits for large rates. For
    // 1717986 it is 12,884,895,000, and dividing by 4 gives 3,221,223,750, which fits again.
    std::vector<uint32_t> hrd{5, static_cast<uint32_t>(uint64_t{kbps} * 7500 / 4), kbps * 2500,
                              0, 0, 0, 0};
    EXPECT_EQ(words(parameters->hrd), hrd) << c.kbps;
    // fps goes in the low 16 bits and 1 in the high 16 bits. For example, 60 fps gives 0x1003C.
    std::vector<uint32_t> frame_rate{0, static_cast<uint32_t>(c.fps) | (1u << 16), 0, 0, 0, 0, 0};
    EXPECT_EQ(words(parameters->frame_rate), frame_rate) << c.fps;
  }
}

// A rate is refused if fps or kbps is zero or negative, or if kbps×2500 would overflow 32 bits.
TEST(VaapiRateParameters, NothingForRatesWithoutAnInPlaceForm) {
  for (auto [fps, kbps] : {std::pair{0, 2000}, {30, 0}, {-1, 2000}, {30, -5}, {30, 1717987}}) {
    EXPECT_FALSE(rate_parameters(fps, kbps)) << fps << " " << kbps;
  }
}

// Every one of the four plane slots gets its own offset (7, 107, 207, 307) and pitch (7680 to
// 7683), whatever plane_count is. This shows a plane copied from the wrong index, and any plane
// taken beyond the count.
FrameDesc frame_with_planes(uint32_t plane_count) {
  FrameDesc frame{};
  frame.fd = 5;
  frame.width = 1920;
  frame.height = 1080;
  frame.fourcc = DRM_FORMAT_XRGB8888;
  frame.modifier = 0x0100000000000002ull;
  frame.plane_count = plane_count;
  for (uint32_t i = 0; i < 4; ++i) {
    frame.offsets[i] = 100 * i + 7;
    frame.pitches[i] = 7680 + i;
  }
  return frame;
}

TEST(VaapiPrimeDescriptor, OneObjectOneLayerWithTheFramesPlanes) {
  struct Case {
    uint32_t plane_count;
    int planes;
  };
  // A plane count of 0 still yields one plane, and counts above four are clamped to four.
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{4, 4}, Case{9, 4}}) {
    // The fd and size come from the arguments, not from frame.fd (5). 8294400 is 1920×1080×4.
    AVDRMFrameDescriptor prime = prime_descriptor(frame_with_planes(c.plane_count), 42, 8294400);
    ASSERT_EQ(prime.nb_objects, 1);
    EXPECT_EQ(prime.objects[0].fd, 42);
    EXPECT_EQ(prime.objects[0].size, 8294400u);
    EXPECT_EQ(prime.objects[0].format_modifier, 0x0100000000000002ull);
    ASSERT_EQ(prime.nb_layers, 1);
    EXPECT_EQ(prime.layers[0].format, DRM_FORMAT_XRGB8888);
    ASSERT_EQ(prime.layers[0].nb_planes, c.planes) << c.plane_count;
    for (int i = 0; i < c.planes; ++i) {
      EXPECT_EQ(prime.layers[0].planes[i].object_index, 0);
      EXPECT_EQ(prime.layers[0].planes[i].offset, 100 * i + 7);
      EXPECT_EQ(prime.layers[0].planes[i].pitch, 7680 + i);
    }
  }
}

TEST(VaapiPrimeDescriptor, ImportDescriptorCopiesObjectsAndLayersAtMostFour) {
  AVDRMFrameDescriptor prime{};
  prime.nb_objects = 2;
  prime.objects[0] = {11, 4096, 0};
  prime.objects[1] = {12, 2048, 0x00ffffffffffffffull};
  prime.nb_layers = 2;
  prime.layers[0].format = DRM_FORMAT_R8;
  prime.layers[0].nb_planes = 1;
  prime.layers[0].planes[0] = {0, 16, 64};
  prime.layers[1].format = DRM_FORMAT_GR88;
  prime.layers[1].nb_planes = 1;
  prime.layers[1].planes[0] = {1, 32, 128};

  // The 64 and 32 become the import width and height. The second object and layer are checked so
  // that index 1 is shown to be copied, not just the first entry.
  ImportDescriptor imported = import_descriptor_from_prime(prime, 64, 32);
  EXPECT_EQ(imported.width, 64u);
  EXPECT_EQ(imported.height, 32u);
  ASSERT_EQ(imported.num_objects, 2u);
  EXPECT_EQ(imported.objects[1].fd, 12);
  EXPECT_EQ(imported.objects[1].size, 2048u);
  EXPECT_EQ(imported.objects[1].drm_format_modifier, 0x00ffffffffffffffull);
  ASSERT_EQ(imported.num_layers, 2u);
  EXPECT_EQ(imported.layers[1].drm_format, DRM_FORMAT_GR88);
  EXPECT_EQ(imported.layers[1].num_planes, 1u);
  EXPECT_EQ(imported.layers[1].object_index[0], 1u);
  EXPECT_EQ(imported.layers[1].offset[0], 32u);
  EXPECT_EQ(imported.layers[1].pitch[0], 128u);

  // These counts are beyond the descriptor arrays. The import caps objects, layers and planes per
  // layer at four each.
  prime.nb_objects = 7;
  prime.nb_layers = 9;
  prime.layers[0].nb_planes = 12;
  ImportDescriptor clamped = import_descriptor_from_prime(prime, 64, 32);
  EXPECT_EQ(clamped.num_objects, 4u);
  EXPECT_EQ(clamped.num_layers, 4u);
  EXPECT_EQ(clamped.layers[0].num_planes, 4u);
}

TEST(VaapiVppParameters, WholePictureToBt601OverOpaqueBlack) {
  VARectangle region{0, 0, 1920, 1080};
  VAProcPipelineParameterBuffer parameters = vpp_parameters(77, region);
  EXPECT_EQ(parameters.surface, 77u);
  // Both regions point at the caller's rectangle, so region must outlive any use of these
  // parameters.
  EXPECT_EQ(parameters.surface_region, &region);
  EXPECT_EQ(parameters.output_region, &region);
  EXPECT_EQ(parameters.surface_color_standard, VAProcColorStandardNone);
  EXPECT_EQ(parameters.output_color_standard, VAProcColorStandardBT601);
  // The high alpha byte is full and the colour bytes are zero, which gives the opaque black the
  // test name asks for.
  EXPECT_EQ(parameters.output_background_color, 0xFF000000u);
  EXPECT_EQ(parameters.num_filters, 0u);
  EXPECT_EQ(parameters.filter_flags, 0u);
}

}  // namespace
}  // namespace corvane
