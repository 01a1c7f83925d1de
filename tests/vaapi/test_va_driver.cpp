// A VA driver for tests, loaded by the real libva (LIBVA_DRIVER_NAME,
// LIBVA_DRIVERS_PATH) or initialised directly on a display made in the
// test. It implements what FFmpeg's hwmap and h264_vaapi encoder and the
// VA-API pipeline call, on the CPU: surfaces in memory or imported from a
// DMA-BUF (mapped and read), a video-processing entry point converting RGB
// to NV12 (BT.601 limited range), and H.264 and HEVC encode entry points
// whose pictures are made of PCM blocks, so a decoder shows exactly the
// surface it was given.
// On a real DRM device its RGB surfaces are dumb buffers of the device's
// primary node, exported as DMA-BUFs for the GL cursor overlay to draw into.
//
// Environment:
//   CORVANE_TEST_VA_LOG          file that receives one line per event
//   CORVANE_TEST_VA_ENTRYPOINTS  "low-power", "full" or "low-power,full"
//   CORVANE_TEST_VA_REFUSE_RATE  "1": a vaRenderPicture of nothing but misc
//                                parameter buffers fails
//   CORVANE_TEST_VA_EXPORT       "0": RGB surfaces stay in memory and every
//                                export is refused
#include <fcntl.h>
#include <time.h>
#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_backend.h>
#include <va/va_drmcommon.h>
#include <va/va_enc_h264.h>
#include <va/va_enc_hevc.h>
#include <va/va_vpp.h>
#include <xf86drm.h>
#include <drm_fourcc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hevc_pcm_picture.hpp"
#include "pcm_slice.hpp"

namespace corvane::test {
namespace {

// Owns a duplicated DMA-BUF fd and its read-only mapping. MAP_FAILED and -1 mean "not set", so the
// destructor releases only what was acquired, and any early return in imported_surface cleans up
// simply by dropping it.
struct Mapping {
  void* address = MAP_FAILED;
  size_t size = 0;
  int fd = -1;
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, size);
    if (fd >= 0) close(fd);
  }
};

// A 32-bit dumb buffer of the primary node, mapped for the conversion to
// read what GL drew.
struct DumbBuffer {
  int card = -1;  // the driver's
  uint32_t handle = 0;
  uint64_t size = 0;
  uint8_t* pixels = nullptr;
  DumbBuffer() = default;
  DumbBuffer(const DumbBuffer&) = delete;
  DumbBuffer& operator=(const DumbBuffer&) = delete;
  ~DumbBuffer() {
    if (pixels) munmap(pixels, size);
    // A zero handle means the create ioctl never succeeded. The destroy ioctl needs the card fd
    // still open, which is why terminate clears surfaces before closing the node.
    if (!handle) return;
    drm_mode_destroy_dumb destroy{handle};
    drmIoctl(card, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
  }
};

// One of memory, imported or dumb holds the pixels. NV12 surfaces are only ever made by
// memory_surface, imports and dumb buffers are always packed 32-bit formats, and rgb_at checks
// imported, then dumb, then memory.
struct Surface {
  int width = 0;
  int height = 0;
  uint32_t fourcc = VA_FOURCC_NV12;
  std::vector<uint8_t> memory;  // own storage: NV12 or packed 32-bit
  uint32_t pitch = 0;           // of plane 0 (and of NV12's chroma plane)
  // Byte offset of the interleaved CbCr plane inside memory; set only for NV12.
  uint32_t chroma_offset = 0;
  std::unique_ptr<Mapping> imported;  // a DMA-BUF read in place of memory
  // Where plane 0 starts inside the mapping, taken from the descriptor's first plane offset.
  uint32_t imported_offset = 0;
  std::unique_ptr<DumbBuffer> dumb;  // exportable storage in place of memory
};

struct Config {
  VAProfile profile;
  VAEntrypoint entrypoint;
};

// segment is what vaMapBuffer returns for a coded buffer; after deliver, its buf points into data.
struct Buffer {
  VABufferType type;
  std::vector<uint8_t> data;
  VACodedBufferSegment segment{};
};

// A copy of a buffer's bytes taken at vaRenderPicture time, so the caller can destroy or reuse the
// buffer before vaEndPicture.
struct Rendered {
  VABufferType type;
  std::vector<uint8_t> data;
};

// begin_picture sets target and empties rendered; render_picture appends to rendered; end_picture
// consumes the list and clears it.
struct Context {
  VAConfigID config;
  int width = 0;
  int height = 0;
  VASurfaceID target = VA_INVALID_SURFACE;
  std::vector<Rendered> rendered;
};

// With no environment variables set, both encode entrypoints are offered, rate-only renders are
// accepted, and RGB surfaces are exportable.
struct Options {
  bool low_power = true;
  bool full = true;
  bool refuse_rate = false;
  bool exportable = true;
};

// One Driver exists per initialised driver context. It is reached through pDriverData and deleted
// in terminate. next_id is a single counter for configs, surfaces, contexts and buffers, so an ID
// is never handed out twice in any of the four maps.
struct Driver {
  Options options;
  FILE* log = nullptr;
  int card = -1;  // the primary node beside libva's device, for dumb buffers
  uint32_t next_id = 1;
  std::map<uint32_t, Config> configs;
  std::map<uint32_t, Surface> surfaces;
  std::map<uint32_t, Context> contexts;
  std::map<uint32_t, Buffer> buffers;
};

// The caller must be between __vaDriverInit_1_17 and terminate, while pDriverData holds a live
// Driver.
Driver& driver_of(VADriverContextP ctx) { return *static_cast<Driver*>(ctx->pDriverData); }

void log_line(Driver& driver, const std::string& line) {
  if (!driver.log) return;
  // Flushing after each line means the file holds every event as soon as it happens, even while
  // the driver stays loaded.
  std::fputs((line + "\n").c_str(), driver.log);
  std::fflush(driver.log);
}

// Measures the calling thread's CPU time, not wall time, so time spent waiting is not counted;
// tv_sec 2 with tv_nsec 500000 gives 2000500.
int64_t thread_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Logs the CPU time of one call that touches pixels or mappings, so a test
// can tell the driver's share of a frame from the rest.
class WorkTimer {
 public:
  // The start time is taken at construction, and the destructor logs at scope exit, so early error
  // returns are timed too.
  explicit WorkTimer(Driver& driver) : driver_(driver), started_(thread_cpu_us()) {}
  ~WorkTimer() { log_line(driver_, "work cpu_us=" + std::to_string(thread_cpu_us() - started_)); }
  WorkTimer(const WorkTimer&) = delete;
  WorkTimer& operator=(const WorkTimer&) = delete;

 private:
  Driver& driver_;
  int64_t started_;
};

// Writes two lowercase hex digits per byte, so {0x01, 0xab} becomes "01ab"; no bytes gives an
// empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t value : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", value);
    text += pair;
  }
  return text;
}

// Entry points are matched as substrings, so "low-power,full" enables both and "full" only the
// full one. A value that contains neither disables every encode entrypoint and leaves only video
// processing.
Options options_from_environment() {
  Options options;
  if (const char* entrypoints = std::getenv("CORVANE_TEST_VA_ENTRYPOINTS")) {
    std::string value = entrypoints;
    options.low_power = value.find("low-power") != std::string::npos;
    options.full = value.find("full") != std::string::npos;
  }
  const char* refuse = std::getenv("CORVANE_TEST_VA_REFUSE_RATE");
  // Only the exact value "1" turns refusal on.
  options.refuse_rate = refuse && std::string(refuse) == "1";
  const char* exportable = std::getenv("CORVANE_TEST_VA_EXPORT");
  // Only the exact value "0" turns export off; unset or any other value leaves it on.
  options.exportable = !exportable || std::string(exportable) != "0";
  return options;
}

// ---- configs ------------------------------------------------------------

constexpr VAProfile h264_profile = VAProfileH264ConstrainedBaseline;
// These two profiles, plus VAProfileNone for video processing, are the only ones entrypoints_of
// accepts.
constexpr VAProfile hevc_profile = VAProfileHEVCMain;

// VAProfileNone gets only VideoProc. Each encode profile lists the low-power entrypoint before the
// full one, and an unknown profile gets an empty list, which query_entrypoints reports as an
// unsupported profile.
std::vector<VAEntrypoint> entrypoints_of(const Driver& driver, VAProfile profile) {
  if (profile == VAProfileNone) return {VAEntrypointVideoProc};
  if (profile != h264_profile && profile != hevc_profile) return {};
  std::vector<VAEntrypoint> offered;
  if (driver.options.low_power) offered.push_back(VAEntrypointEncSliceLP);
  if (driver.options.full) offered.push_back(VAEntrypointEncSlice);
  return offered;
}

// Both get_config_attributes and create_config go through this check, so a config can only name an
// entrypoint the current options expose.
bool offered(const Driver& driver, VAProfile profile, VAEntrypoint entrypoint) {
  auto all = entrypoints_of(driver, profile);
  return std::find(all.begin(), all.end(), entrypoint) != all.end();
}

// The caller's array must hold three entries, which is what max_profiles announces in init.
VAStatus query_profiles(VADriverContextP, VAProfile* profiles, int* count) {
  profiles[0] = VAProfileNone;
  profiles[1] = h264_profile;
  profiles[2] = hevc_profile;
  *count = 3;
  return VA_STATUS_SUCCESS;
}

VAStatus query_entrypoints(VADriverContextP ctx, VAProfile profile, VAEntrypoint* entrypoints,
                           int* count) {
  auto all = entrypoints_of(driver_of(ctx), profile);
  if (all.empty()) return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
  // At most two entries are written, matching max_entrypoints.
  std::copy(all.begin(), all.end(), entrypoints);
  *count = static_cast<int>(all.size());
  return VA_STATUS_SUCCESS;
}

// The answers are the same for every encode profile and entrypoint. RGB32 is offered only for
// video processing, so RGB input surfaces belong to VPP configs. Packed sequence and slice headers
// are what encode_h264_picture expects to receive.
uint32_t attribute_value(VAProfile profile, VAConfigAttribType type) {
  switch (type) {
    case VAConfigAttribRTFormat:
      return profile == VAProfileNone ? VA_RT_FORMAT_YUV420 | VA_RT_FORMAT_RGB32
                                      : VA_RT_FORMAT_YUV420;
    case VAConfigAttribRateControl:
      return VA_RC_CQP | VA_RC_CBR | VA_RC_VBR;
    case VAConfigAttribEncPackedHeaders:
      return VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_SLICE;
    case VAConfigAttribEncMaxRefFrames:
      return 1;
    default:
      // Any attribute not handled above is reported as VA_ATTRIB_NOT_SUPPORTED.
      return VA_ATTRIB_NOT_SUPPORTED;
  }
}

VAStatus get_config_attributes(VADriverContextP ctx, VAProfile profile, VAEntrypoint entrypoint,
                               VAConfigAttrib* attributes, int count) {
  if (!offered(driver_of(ctx), profile, entrypoint)) return VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT;
  for (int i = 0; i < count; ++i) {
    // Each entry is answered in place according to its own type.
    attributes[i].value = attribute_value(profile, attributes[i].type);
  }
  return VA_STATUS_SUCCESS;
}

// The requested attributes are ignored; a config only records its profile and entrypoint.
VAStatus create_config(VADriverContextP ctx, VAProfile profile, VAEntrypoint entrypoint,
                       VAConfigAttrib*, int, VAConfigID* config) {
  Driver& driver = driver_of(ctx);
  if (!offered(driver, profile, entrypoint)) return VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT;
  *config = driver.next_id++;
  driver.configs[*config] = Config{profile, entrypoint};
  log_line(driver, "config profile=" + std::to_string(profile) +
                       " entrypoint=" + std::to_string(entrypoint));
  return VA_STATUS_SUCCESS;
}

VAStatus destroy_config(VADriverContextP ctx, VAConfigID config) {
  return driver_of(ctx).configs.erase(config) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_CONFIG;
}

VAStatus query_config_attributes(VADriverContextP ctx, VAConfigID id, VAProfile* profile,
                                 VAEntrypoint* entrypoint, VAConfigAttrib*, int* count) {
  Driver& driver = driver_of(ctx);
  auto found = driver.configs.find(id);
  if (found == driver.configs.end()) return VA_STATUS_ERROR_INVALID_CONFIG;
  *profile = found->second.profile;
  *entrypoint = found->second.entrypoint;
  *count = 0;
  return VA_STATUS_SUCCESS;
}

// ---- surfaces -----------------------------------------------------------

uint32_t aligned(uint32_t value, uint32_t to) { return (value + to - 1) / to * to; }

// Both dimensions are rounded up to 16. For 1920x1080 NV12: pitch 1920, rows 1088, chroma_offset
// 2088960, total 3133440 bytes. For BGRA: pitch 7680 and 8355840 bytes. All bytes start at zero.
Surface memory_surface(int width, int height, uint32_t fourcc) {
  Surface surface;
  surface.width = width;
  surface.height = height;
  surface.fourcc = fourcc;
  uint32_t rows = aligned(static_cast<uint32_t>(height), 16);
  if (fourcc == VA_FOURCC_NV12) {
    surface.pitch = aligned(static_cast<uint32_t>(width), 16);
    surface.chroma_offset = surface.pitch * rows;
    // The chroma plane has half as many rows as luma and the same pitch, with Cb and Cr
    // interleaved.
    surface.memory.assign(surface.chroma_offset + surface.pitch * rows / 2, 0);
  } else {
    // Four bytes per pixel over a width aligned to 16 pixels.
    surface.pitch = aligned(static_cast<uint32_t>(width), 16) * 4;
    surface.memory.assign(static_cast<size_t>(surface.pitch) * rows, 0);
  }
  return surface;
}

// A packed 32-bit surface in a dumb buffer of the primary node, or none
// when the node refuses one.
std::optional<Surface> dumb_surface(const Driver& driver, int width, int height, uint32_t fourcc) {
  drm_mode_create_dumb create{};
  // The alignment matches memory_surface, but the pitch the kernel returns in create.pitch is used
  // as it stands.
  create.width = aligned(static_cast<uint32_t>(width), 16);
  create.height = aligned(static_cast<uint32_t>(height), 16);
  create.bpp = 32;
  if (drmIoctl(driver.card, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) return std::nullopt;
  // The DumbBuffer takes ownership of the handle before the map steps, so a failure there still
  // destroys the handle.
  auto dumb = std::make_unique<DumbBuffer>();
  dumb->card = driver.card;
  dumb->handle = create.handle;
  dumb->size = create.size;
  drm_mode_map_dumb map{};
  map.handle = create.handle;
  if (drmIoctl(driver.card, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) return std::nullopt;
  // The mapping is shared and read/write through the card fd at the offset MAP_DUMB returned, so
  // the conversion sees what an importer wrote through the exported DMA-BUF.
  void* pixels = mmap(nullptr, dumb->size, PROT_READ | PROT_WRITE, MAP_SHARED, driver.card,
                      static_cast<off_t>(map.offset));
  if (pixels == MAP_FAILED) return std::nullopt;
  dumb->pixels = static_cast<uint8_t*>(pixels);
  Surface surface;
  surface.width = width;
  surface.height = height;
  surface.fourcc = fourcc;
  surface.pitch = create.pitch;
  surface.dumb = std::move(dumb);
  return surface;
}

// Maps the four DRM formats it knows to the packed VA fourccs. Any other format gives 0, which
// imported_surface rejects.
uint32_t va_fourcc_of_drm(uint32_t drm_format) {
  switch (drm_format) {
    case 0x34325258:  // XR24
      return VA_FOURCC_BGRX;
    case 0x34325241:  // AR24
      return VA_FOURCC_BGRA;
    case 0x34324258:  // XB24
      return VA_FOURCC_RGBX;
    case 0x34324241:  // AB24
      return VA_FOURCC_RGBA;
    default:
      return 0;
  }
}

// The inverse of va_fourcc_of_drm. It is used to label exports and to translate the older
// external-buffer descriptor; 0 for NV12 and anything else.
uint32_t drm_format_of_va(uint32_t va_fourcc) {
  switch (va_fourcc) {
    case VA_FOURCC_BGRX:
      return 0x34325258;
    case VA_FOURCC_BGRA:
      return 0x34325241;
    case VA_FOURCC_RGBX:
      return 0x34324258;
    case VA_FOURCC_RGBA:
      return 0x34324241;
    default:
      return 0;
  }
}

// A surface over the first plane of a DRM PRIME descriptor, mapped read-only.
std::optional<Surface> imported_surface(Driver& driver, const VADRMPRIMESurfaceDescriptor& prime) {
  // Only object 0, layer 0 and plane 0 are used; any further objects, layers or planes are
  // ignored.
  if (prime.num_objects < 1 || prime.num_layers < 1 || prime.layers[0].num_planes < 1) {
    return std::nullopt;
  }
  uint32_t fourcc = va_fourcc_of_drm(prime.layers[0].drm_format);
  if (fourcc == 0) return std::nullopt;
  auto mapping = std::make_unique<Mapping>();
  // Duplicating the fd keeps the mapping independent of the caller's descriptor, which the caller
  // may close after creating the surface.
  mapping->fd = fcntl(prime.objects[0].fd, F_DUPFD_CLOEXEC, 0);
  if (mapping->fd < 0) return std::nullopt;
  // Seeking to the end gives the DMA-BUF's size. When that is not positive, the size stated in the
  // descriptor is used instead.
  off_t size = lseek(mapping->fd, 0, SEEK_END);
  mapping->size = size > 0 ? static_cast<size_t>(size) : prime.objects[0].size;
  mapping->address = mmap(nullptr, mapping->size, PROT_READ, MAP_SHARED, mapping->fd, 0);
  if (mapping->address == MAP_FAILED) return std::nullopt;
  Surface surface;
  surface.width = static_cast<int>(prime.width);
  surface.height = static_cast<int>(prime.height);
  surface.fourcc = fourcc;
  surface.pitch = prime.layers[0].pitch[0];
  surface.imported_offset = prime.layers[0].offset[0];
  // The check is done in 64 bits so that offset plus pitch times height, such as 0 + 7680 * 1080 =
  // 8294400, cannot wrap and let rows of the conversion fall outside the mapping.
  if (surface.imported_offset + static_cast<uint64_t>(surface.pitch) * prime.height >
      mapping->size) {
    return std::nullopt;
  }
  surface.imported = std::move(mapping);
  log_line(driver, "import fourcc=" + std::to_string(prime.layers[0].drm_format) + " " +
                       std::to_string(prime.width) + "x" + std::to_string(prime.height) +
                       " pitch=" + std::to_string(surface.pitch));
  return surface;
}

// Unknown IDs are skipped and the call always succeeds. Erasing drops each surface's memory,
// mapping or dumb buffer.
VAStatus destroy_surfaces(VADriverContextP ctx, VASurfaceID* surfaces, int count) {
  Driver& driver = driver_of(ctx);
  WorkTimer timer(driver);
  for (int i = 0; i < count; ++i) driver.surfaces.erase(surfaces[i]);
  return VA_STATUS_SUCCESS;
}

// The memory type picks the path: two kinds of DMA-BUF import, which make exactly one surface, or
// driver-owned storage. RGB32 defaults to BGRA and everything else to NV12, and a pixel-format
// attribute overrides either default.
VAStatus create_surfaces2(VADriverContextP ctx, unsigned int format, unsigned int width,
                          unsigned int height, VASurfaceID* surfaces, unsigned int count,
                          VASurfaceAttrib* attributes, unsigned int attribute_count) {
  Driver& driver = driver_of(ctx);
  WorkTimer timer(driver);
  uint32_t fourcc = format == VA_RT_FORMAT_RGB32 ? VA_FOURCC_BGRA : VA_FOURCC_NV12;
  uint32_t memory_type = VA_SURFACE_ATTRIB_MEM_TYPE_VA;
  const VADRMPRIMESurfaceDescriptor* prime = nullptr;
  for (unsigned i = 0; i < attribute_count; ++i) {
    const VASurfaceAttrib& attribute = attributes[i];
    if (attribute.type == VASurfaceAttribPixelFormat) fourcc = attribute.value.value.i;
    if (attribute.type == VASurfaceAttribMemoryType) memory_type = attribute.value.value.i;
    if (attribute.type == VASurfaceAttribExternalBufferDescriptor) {
      // The descriptor pointer is kept whatever the memory type is; its layout is chosen below by
      // memory_type.
      prime = static_cast<const VADRMPRIMESurfaceDescriptor*>(attribute.value.value.p);
    }
  }
  if (memory_type == VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME) {
    // The older descriptor: one buffer, the layout beside it.
    const auto* external = reinterpret_cast<const VASurfaceAttribExternalBuffers*>(prime);
    if (!external || count != 1 || external->num_buffers != 1) {
      return VA_STATUS_ERROR_INVALID_PARAMETER;
    }
    VADRMPRIMESurfaceDescriptor converted{};
    converted.width = external->width;
    converted.height = external->height;
    converted.num_objects = 1;
    // buffers[0] holds the DMA-BUF fd as an integer.
    converted.objects[0].fd = static_cast<int>(external->buffers[0]);
    converted.objects[0].size = external->data_size;
    converted.num_layers = 1;
    converted.layers[0].drm_format = drm_format_of_va(external->pixel_format);
    converted.layers[0].num_planes = 1;
    converted.layers[0].pitch[0] = external->pitches[0];
    converted.layers[0].offset[0] = external->offsets[0];
    auto surface = imported_surface(driver, converted);
    if (!surface) return VA_STATUS_ERROR_ALLOCATION_FAILED;
    surfaces[0] = driver.next_id++;
    driver.surfaces[surfaces[0]] = std::move(*surface);
    return VA_STATUS_SUCCESS;
  }
  if (memory_type == VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2) {
    if (!prime || count != 1) return VA_STATUS_ERROR_INVALID_PARAMETER;
    auto surface = imported_surface(driver, *prime);
    if (!surface) return VA_STATUS_ERROR_ALLOCATION_FAILED;
    surfaces[0] = driver.next_id++;
    driver.surfaces[surfaces[0]] = std::move(*surface);
    return VA_STATUS_SUCCESS;
  }
  // Any memory type other than the two PRIME kinds and plain VA memory is logged and refused.
  if (memory_type != VA_SURFACE_ATTRIB_MEM_TYPE_VA) {
    log_line(driver, "surfaces memory type=" + std::to_string(memory_type) + " refused");
    return VA_STATUS_ERROR_UNSUPPORTED_MEMORY_TYPE;
  }
  // RGBA and RGBX are accepted only as imports; owned storage is NV12, BGRA or BGRX.
  if (fourcc != VA_FOURCC_NV12 && fourcc != VA_FOURCC_BGRA && fourcc != VA_FOURCC_BGRX) {
    return VA_STATUS_ERROR_INVALID_IMAGE_FORMAT;
  }
  // A dumb buffer is used only for packed formats, only when a primary node is open, and only when
  // export is not disabled. Otherwise the surface lives in memory and export_surface_handle
  // refuses it.
  bool exportable = fourcc != VA_FOURCC_NV12 && driver.card >= 0 && driver.options.exportable;
  for (unsigned i = 0; i < count; ++i) {
    int w = static_cast<int>(width), h = static_cast<int>(height);
    std::optional<Surface> surface =
        exportable ? dumb_surface(driver, w, h, fourcc) : memory_surface(w, h, fourcc);
    if (!surface) {
      log_line(driver, "dumb buffer refused");
      // Surfaces already made by this call are destroyed, so a failure leaves none behind. The log
      // text applies because only the dumb path can fail here.
      destroy_surfaces(ctx, surfaces, static_cast<int>(i));
      return VA_STATUS_ERROR_ALLOCATION_FAILED;
    }
    surfaces[i] = driver.next_id++;
    driver.surfaces[surfaces[i]] = std::move(*surface);
  }
  return VA_STATUS_SUCCESS;
}

// This legacy entry point passes no attributes, so format alone chooses NV12 or BGRA in VA memory.
VAStatus create_surfaces(VADriverContextP ctx, int width, int height, int format, int count,
                         VASurfaceID* surfaces) {
  return create_surfaces2(ctx, static_cast<unsigned>(format), static_cast<unsigned>(width),
                          static_cast<unsigned>(height), surfaces, static_cast<unsigned>(count),
                          nullptr, 0);
}

// All work finishes inside end_picture, so syncing only checks that the surface exists.
VAStatus sync_surface(VADriverContextP ctx, VASurfaceID surface) {
  return driver_of(ctx).surfaces.count(surface) ? VA_STATUS_SUCCESS
                                                : VA_STATUS_ERROR_INVALID_SURFACE;
}

// Every surface, known or not, is reported ready for the same reason.
VAStatus query_surface_status(VADriverContextP, VASurfaceID, VASurfaceStatus* status) {
  *status = VASurfaceReady;
  return VA_STATUS_SUCCESS;
}

VAStatus query_surface_attributes(VADriverContextP ctx, VAConfigID config,
                                  VASurfaceAttrib* attributes, unsigned int* count) {
  Driver& driver = driver_of(ctx);
  auto found = driver.configs.find(config);
  if (found == driver.configs.end()) return VA_STATUS_ERROR_INVALID_CONFIG;
  std::vector<VASurfaceAttrib> all;
  auto add = [&](VASurfaceAttribType type, int value) {
    VASurfaceAttrib attribute{};
    attribute.type = type;
    attribute.flags = VA_SURFACE_ATTRIB_GETTABLE | VA_SURFACE_ATTRIB_SETTABLE;
    attribute.value.type = VAGenericValueTypeInteger;
    attribute.value.value.i = value;
    all.push_back(attribute);
  };
  add(VASurfaceAttribPixelFormat, VA_FOURCC_NV12);
  if (found->second.entrypoint == VAEntrypointVideoProc) {
    add(VASurfaceAttribPixelFormat, VA_FOURCC_BGRA);
    add(VASurfaceAttribPixelFormat, VA_FOURCC_BGRX);
  }
  add(VASurfaceAttribMinWidth, 16);
  add(VASurfaceAttribMinHeight, 16);
  add(VASurfaceAttribMaxWidth, 4096);
  add(VASurfaceAttribMaxHeight, 4096);
  add(VASurfaceAttribMemoryType, VA_SURFACE_ATTRIB_MEM_TYPE_VA |
                                     VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME |
                                     VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2);
  // With no array, only the needed count is returned. A short array gets the needed count and
  // MAX_NUM_EXCEEDED, so the caller can resize and call again.
  if (!attributes) {
    *count = static_cast<unsigned>(all.size());
    return VA_STATUS_SUCCESS;
  }
  if (*count < all.size()) {
    *count = static_cast<unsigned>(all.size());
    return VA_STATUS_ERROR_MAX_NUM_EXCEEDED;
  }
  std::copy(all.begin(), all.end(), attributes);
  *count = static_cast<unsigned>(all.size());
  return VA_STATUS_SUCCESS;
}

// Only dumb-buffer surfaces have a DMA-BUF to hand out; those in ordinary
// memory are refused.
VAStatus export_surface_handle(VADriverContextP ctx, VASurfaceID id, uint32_t memory_type,
                               uint32_t, void* descriptor) {
  Driver& driver = driver_of(ctx);
  auto found = driver.surfaces.find(id);
  if (found == driver.surfaces.end()) return VA_STATUS_ERROR_INVALID_SURFACE;
  const Surface& surface = found->second;
  // Only a DRM_PRIME_2 export of a dumb-buffer surface is served. Memory surfaces and imports are
  // refused.
  if (memory_type != VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2 || !surface.dumb) {
    log_line(driver, "export surface=" + std::to_string(id) + " refused");
    return VA_STATUS_ERROR_UNIMPLEMENTED;
  }
  int fd = -1;
  // Read/write access lets the importer draw into the buffer, which the conversion later reads
  // through the dumb mapping.
  if (drmPrimeHandleToFD(driver.card, surface.dumb->handle, DRM_CLOEXEC | DRM_RDWR, &fd) != 0) {
    return VA_STATUS_ERROR_OPERATION_FAILED;
  }
  auto& prime = *static_cast<VADRMPRIMESurfaceDescriptor*>(descriptor);
  // The whole descriptor is reset first, so unused objects, layers, planes and offset[0] stay
  // zero.
  prime = VADRMPRIMESurfaceDescriptor{};
  prime.fourcc = surface.fourcc;
  prime.width = static_cast<uint32_t>(surface.width);
  prime.height = static_cast<uint32_t>(surface.height);
  prime.num_objects = 1;
  prime.objects[0].fd = fd;
  prime.objects[0].size = static_cast<uint32_t>(surface.dumb->size);
  // The buffer is declared linear, and the exported pitch is the kernel-chosen one from
  // dumb_surface.
  prime.objects[0].drm_format_modifier = DRM_FORMAT_MOD_LINEAR;
  prime.num_layers = 1;
  prime.layers[0].drm_format = drm_format_of_va(surface.fourcc);
  prime.layers[0].num_planes = 1;
  prime.layers[0].pitch[0] = surface.pitch;
  log_line(driver, "export surface=" + std::to_string(id) +
                       " fourcc=" + std::to_string(prime.layers[0].drm_format) +
                       " pitch=" + std::to_string(surface.pitch));
  return VA_STATUS_SUCCESS;
}

// ---- images (only what FFmpeg's frames set-up asks) ----------------------

constexpr VAImageFormat image_formats[] = {
    {VA_FOURCC_NV12, VA_LSB_FIRST, 12, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_BGRA, VA_LSB_FIRST, 32, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000, {}},
    {VA_FOURCC_BGRX, VA_LSB_FIRST, 32, 24, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, {}},
    {VA_FOURCC_RGBA, VA_LSB_FIRST, 32, 32, 0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000, {}},
    {VA_FOURCC_RGBX, VA_LSB_FIRST, 32, 24, 0x000000ff, 0x0000ff00, 0x00ff0000, 0, {}},
};
// Derived from the table, and announced to libva as max_image_formats in init.
constexpr int image_format_count = sizeof image_formats / sizeof image_formats[0];

VAStatus query_image_formats(VADriverContextP, VAImageFormat* formats, int* count) {
  // The caller's array must hold image_format_count entries.
  std::copy(std::begin(image_formats), std::end(image_formats), formats);
  *count = image_format_count;
  return VA_STATUS_SUCCESS;
}

// Deriving an image is refused for every surface.
VAStatus no_image(VADriverContextP, VASurfaceID, VAImage*) { return VA_STATUS_ERROR_UNIMPLEMENTED; }

// No image is ever created, so every image ID is invalid.
VAStatus no_image_destroy(VADriverContextP, VAImageID) { return VA_STATUS_ERROR_INVALID_IMAGE; }

// ---- contexts and buffers -----------------------------------------------

VAStatus create_context(VADriverContextP ctx, VAConfigID config, int width, int height, int,
                        VASurfaceID*, int, VAContextID* context) {
  // The render targets are ignored. Width and height are kept because the H.264 path computes
  // macroblocks per row from the context width.
  Driver& driver = driver_of(ctx);
  if (!driver.configs.count(config)) return VA_STATUS_ERROR_INVALID_CONFIG;
  *context = driver.next_id++;
  driver.contexts[*context] = Context{config, width, height, VA_INVALID_SURFACE, {}};
  return VA_STATUS_SUCCESS;
}

VAStatus destroy_context(VADriverContextP ctx, VAContextID context) {
  return driver_of(ctx).contexts.erase(context) ? VA_STATUS_SUCCESS
                                                : VA_STATUS_ERROR_INVALID_CONTEXT;
}

// Allocates size times elements zeroed bytes. Caller data is copied in only for non-coded buffers,
// because a coded buffer's content is written later by deliver.
VAStatus create_buffer(VADriverContextP ctx, VAContextID, VABufferType type, unsigned int size,
                       unsigned int elements, void* data, VABufferID* id) {
  Driver& driver = driver_of(ctx);
  Buffer buffer{type, std::vector<uint8_t>(static_cast<size_t>(size) * elements), {}};
  if (data && type != VAEncCodedBufferType) {
    std::memcpy(buffer.data.data(), data, buffer.data.size());
  }
  *id = driver.next_id++;
  driver.buffers[*id] = std::move(buffer);
  return VA_STATUS_SUCCESS;
}

// The element count is ignored; a buffer's size is fixed when it is created.
VAStatus buffer_set_elements(VADriverContextP, VABufferID, unsigned int) {
  return VA_STATUS_SUCCESS;
}

// A coded buffer maps to its segment header, as VA defines for coded buffers. Before any encode,
// that segment is zeroed (size 0, null buf). Other buffers map straight to their bytes.
VAStatus map_buffer(VADriverContextP ctx, VABufferID id, void** address) {
  Driver& driver = driver_of(ctx);
  auto found = driver.buffers.find(id);
  if (found == driver.buffers.end()) return VA_STATUS_ERROR_INVALID_BUFFER;
  Buffer& buffer = found->second;
  if (buffer.type == VAEncCodedBufferType) {
    *address = &buffer.segment;
  } else {
    *address = buffer.data.data();
  }
  return VA_STATUS_SUCCESS;
}

// Mapping hands out the storage itself, so unmapping has nothing to do.
VAStatus unmap_buffer(VADriverContextP, VABufferID) { return VA_STATUS_SUCCESS; }

VAStatus destroy_buffer(VADriverContextP ctx, VABufferID id) {
  return driver_of(ctx).buffers.erase(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_BUFFER;
}

// ---- pictures -----------------------------------------------------------

VAStatus begin_picture(VADriverContextP ctx, VAContextID context, VASurfaceID target) {
  Driver& driver = driver_of(ctx);
  auto found = driver.contexts.find(context);
  if (found == driver.contexts.end()) return VA_STATUS_ERROR_INVALID_CONTEXT;
  if (!driver.surfaces.count(target)) return VA_STATUS_ERROR_INVALID_SURFACE;
  found->second.target = target;
  // Anything rendered after an earlier begin that was never ended is discarded here.
  found->second.rendered.clear();
  return VA_STATUS_SUCCESS;
}

VAStatus render_picture(VADriverContextP ctx, VAContextID context, VABufferID* ids, int count) {
  Driver& driver = driver_of(ctx);
  auto found = driver.contexts.find(context);
  if (found == driver.contexts.end()) return VA_STATUS_ERROR_INVALID_CONTEXT;
  // Starting from count > 0 keeps an empty render from counting as misc-only, so it is never
  // refused.
  bool only_misc = count > 0;
  for (int i = 0; i < count; ++i) {
    auto buffer = driver.buffers.find(ids[i]);
    // All IDs are checked before anything is copied, so one bad ID leaves rendered unchanged.
    if (buffer == driver.buffers.end()) return VA_STATUS_ERROR_INVALID_BUFFER;
    only_misc = only_misc && buffer->second.type == VAEncMiscParameterBufferType;
  }
  if (only_misc && driver.options.refuse_rate) {
    log_line(driver, "render context=" + std::to_string(context) + " refused");
    return VA_STATUS_ERROR_INVALID_PARAMETER;
  }
  for (int i = 0; i < count; ++i) {
    // operator[] cannot insert here, because every ID was found in the loop above.
    Buffer& buffer = driver.buffers[ids[i]];
    std::string line = "render context=" + std::to_string(context) +
                       " type=" + std::to_string(buffer.type) +
                       " size=" + std::to_string(buffer.data.size());
    // Misc parameter buffers are logged byte for byte so a test can inspect the settings FFmpeg
    // sent.
    if (buffer.type == VAEncMiscParameterBufferType) line += " bytes=" + hex(buffer.data);
    log_line(driver, line);
    Rendered rendered{buffer.type, buffer.data};
    if (buffer.type == VAProcPipelineParameterBufferType) {
      // The regions are pointers into the caller's memory: keep what they
      // say while it still lives.
      auto* parameters = reinterpret_cast<VAProcPipelineParameterBuffer*>(rendered.data.data());
      // A null region pointer leaves its rectangle all zero. A zero output region makes every
      // output pixel the background in convert_picture.
      VARectangle regions[2]{};
      if (parameters->surface_region) regions[0] = *parameters->surface_region;
      if (parameters->output_region) regions[1] = *parameters->output_region;
      const auto* bytes = reinterpret_cast<const uint8_t*>(regions);
      // The two rectangles are appended after the fixed struct. convert_picture reads them from
      // there and never follows the copied pointer fields.
      rendered.data.insert(rendered.data.end(), bytes, bytes + sizeof regions);
    }
    found->second.rendered.push_back(std::move(rendered));
  }
  return VA_STATUS_SUCCESS;
}

// BT.601 limited range, as a decoder's conversion expects it.
struct Yuv {
  int y, u, v;
};
// Limited-range BT.601, rounded to the nearest integer. White (255,255,255) gives Y 235, U 128, V
// 128; black gives 16, 128, 128.
Yuv yuv_of(int r, int g, int b) {
  return Yuv{static_cast<int>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)),
             static_cast<int>(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)),
             static_cast<int>(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255))};
}

// The RGB of one pixel of a packed 32-bit surface, or none outside it.
struct Rgb {
  int r, g, b;
};
Rgb rgb_at(const Surface& surface, int x, int y) {
  const uint8_t* base = surface.imported ? static_cast<const uint8_t*>(surface.imported->address) +
                                               surface.imported_offset
                         : surface.dumb ? surface.dumb->pixels
                                        : surface.memory.data();
  // No bounds are checked here; convert_picture only asks for coordinates it has tested against
  // the source size.
  const uint8_t* pixel = base + static_cast<size_t>(y) * surface.pitch + static_cast<size_t>(x) * 4;
  bool bgr = surface.fourcc == VA_FOURCC_BGRA || surface.fourcc == VA_FOURCC_BGRX;
  // In BGR fourccs blue comes first in memory, so the bytes are swapped into r, g, b order.
  return bgr ? Rgb{pixel[2], pixel[1], pixel[0]} : Rgb{pixel[0], pixel[1], pixel[2]};
}

// Only imported DMA-BUFs need cache synchronisation. START before reading and END after it bracket
// the whole conversion.
void sync_read(const Surface& surface, uint64_t flags) {
  if (!surface.imported) return;
  dma_buf_sync sync{flags | DMA_BUF_SYNC_READ};
  ioctl(surface.imported->fd, DMA_BUF_IOCTL_SYNC, &sync);
}

VAStatus convert_picture(Driver& driver, const Context& context, const Rendered& rendered) {
  // The size must include the two rectangles render_picture appended.
  if (rendered.data.size() < sizeof(VAProcPipelineParameterBuffer) + 2 * sizeof(VARectangle)) {
    return VA_STATUS_ERROR_INVALID_PARAMETER;
  }
  VAProcPipelineParameterBuffer parameters;
  std::memcpy(&parameters, rendered.data.data(), sizeof parameters);
  VARectangle regions[2];
  std::memcpy(regions, rendered.data.data() + sizeof parameters, sizeof regions);
  auto input = driver.surfaces.find(parameters.surface);
  auto output = driver.surfaces.find(context.target);
  if (input == driver.surfaces.end() || output == driver.surfaces.end()) {
    return VA_STATUS_ERROR_INVALID_SURFACE;
  }
  const Surface& from = input->second;
  Surface& to = output->second;
  // Only packed RGB input to NV12 output is converted; NV12 is always in memory, which is written
  // directly below.
  if (from.fourcc == VA_FOURCC_NV12 || to.fourcc != VA_FOURCC_NV12) {
    return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
  }
  uint32_t background = parameters.output_background_color;
  // The colour's bits 16-23, 8-15 and 0-7 are read as R, G and B, so 0xff102030 gives r 0x10, g
  // 0x20, b 0x30.
  Yuv fill = yuv_of((background >> 16) & 0xff, (background >> 8) & 0xff, background & 0xff);
  const VARectangle& source = regions[0];
  const VARectangle& target = regions[1];
  sync_read(from, DMA_BUF_SYNC_START);
  // The output is walked in 2x2 blocks. Each block writes up to four luma bytes and one Cb/Cr
  // pair.
  for (int y = 0; y < to.height; y += 2) {
    for (int x = 0; x < to.width; x += 2) {
      int u = 0, v = 0, samples = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          int px = x + dx, py = y + dy;
          // With an odd width or height, the last block has fewer pixels, and samples counts only
          // those that exist.
          if (px >= to.width || py >= to.height) continue;
          // Output coordinates shift from the output region into the source region: with target.x
          // 100 and source.x 0, output column 100 reads source column 0.
          int sx = px - target.x + source.x, sy = py - target.y + source.y;
          // Pixels outside the output region, or past the source's right or bottom edge, take the
          // background colour.
          bool inside = px >= target.x && py >= target.y && px < target.x + target.width &&
                        py < target.y + target.height && sx < from.width && sy < from.height;
          Yuv value = fill;
          if (inside) {
            Rgb rgb = rgb_at(from, sx, sy);
            value = yuv_of(rgb.r, rgb.g, rgb.b);
          }
          to.memory[static_cast<size_t>(py) * to.pitch + px] = static_cast<uint8_t>(value.y);
          u += value.u;
          v += value.v;
          ++samples;
        }
      }
      // The block's chroma pair sits at row y/2 of the chroma plane, two bytes per pair, with the
      // same pitch as luma.
      size_t chroma = to.chroma_offset + static_cast<size_t>(y / 2) * to.pitch + (x / 2) * 2;
      // Rounded average of the block's samples: four U values summing to 513 give (513 + 2) / 4 =
      // 128.
      to.memory[chroma] = static_cast<uint8_t>((u + samples / 2) / samples);
      to.memory[chroma + 1] = static_cast<uint8_t>((v + samples / 2) / samples);
    }
  }
  sync_read(from, DMA_BUF_SYNC_END);
  log_line(driver, "vpp " + std::to_string(from.width) + "x" + std::to_string(from.height) +
                       " to nv12 background=" + std::to_string(background));
  return VA_STATUS_SUCCESS;
}

// The PCM samples of the size x size block at (block_x, block_y) of an NV12
// surface (luma, then Cb, then Cr), edges repeated past the picture.
void block_samples(const Surface& surface, uint32_t block_x, uint32_t block_y, uint32_t size,
                   uint8_t* out) {
  // Coordinates past the right or bottom edge repeat the last column or row. For width 100, column
  // 102 reads column 99.
  auto clamp_x = [&](uint32_t x) { return std::min<uint32_t>(x, surface.width - 1); };
  auto clamp_y = [&](uint32_t y) { return std::min<uint32_t>(y, surface.height - 1); };
  uint32_t left = block_x * size, top = block_y * size;
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      *out++ = surface.memory[clamp_y(top + y) * surface.pitch + clamp_x(left + x)];
    }
  }
  for (uint32_t plane = 0; plane < 2; ++plane) {
    for (uint32_t y = 0; y < size / 2; ++y) {
      for (uint32_t x = 0; x < size / 2; ++x) {
        // Each chroma sample is taken at the block's even luma position, clamped, then halved. For
        // width 100, left 96 and x 3: clamp(102) is 99, 99 / 2 = 49, so bytes 98 and 99 of the
        // row.
        uint32_t cx = clamp_x(left + x * 2) / 2, cy = clamp_y(top + y * 2) / 2;
        *out++ = surface.memory[surface.chroma_offset + cy * surface.pitch + cx * 2 + plane];
      }
    }
  }
}

// Fails without touching the buffer when the stream does not fit. Otherwise the stream is copied
// to the start of data and the segment's size and buf describe it; an empty stream gives size 0.
VAStatus deliver(Driver& driver, Buffer& output, const std::vector<uint8_t>& stream) {
  if (stream.size() > output.data.size()) return VA_STATUS_ERROR_NOT_ENOUGH_BUFFER;
  std::copy(stream.begin(), stream.end(), output.data.begin());
  output.segment = VACodedBufferSegment{};
  output.segment.size = static_cast<uint32_t>(stream.size());
  output.segment.buf = output.data.data();
  log_line(driver, "coded bytes=" + std::to_string(stream.size()));
  return VA_STATUS_SUCCESS;
}

// Where a picture is encoded from and into: the context's target surface
// and the coded buffer its last picture parameters (of type T) name.
struct EncodeTarget {
  // Both pointers point into the driver's maps and stay valid until those entries are erased.
  const Surface* source;
  Buffer* coded;
};

template <typename T>
std::expected<EncodeTarget, VAStatus> encode_target(Driver& driver, const Context& context) {
  const T* picture = nullptr;
  for (const Rendered& rendered : context.rendered) {
    if (rendered.type == VAEncPictureParameterBufferType && rendered.data.size() >= sizeof(T)) {
      picture = reinterpret_cast<const T*>(rendered.data.data());
    }
  }
  if (!picture) return std::unexpected(VA_STATUS_ERROR_INVALID_PARAMETER);
  auto coded = driver.buffers.find(picture->coded_buf);
  auto input = driver.surfaces.find(context.target);
  if (coded == driver.buffers.end() || input == driver.surfaces.end()) {
    return std::unexpected(VA_STATUS_ERROR_INVALID_BUFFER);
  }
  return EncodeTarget{&input->second, &coded->second};
}

// FFmpeg's packed headers and parameters are logged and left aside: the
// access unit is the driver's own.
VAStatus encode_hevc_picture(Driver& driver, const Context& context) {
  auto target = encode_target<VAEncPictureParameterBufferHEVC>(driver, context);
  if (!target) return target.error();
  const Surface& source = *target->source;
  // The whole access unit comes from the source surface's samples in hevc_block_size blocks;
  // nothing rendered except the picture parameters is used.
  std::vector<uint8_t> stream = hevc_pcm_access_unit(
      static_cast<uint32_t>(source.width), static_cast<uint32_t>(source.height),
      [&](uint32_t x, uint32_t y, uint8_t* out) {
        block_samples(source, x, y, hevc_block_size, out);
      });
  return deliver(driver, *target->coded, stream);
}

VAStatus encode_h264_picture(Driver& driver, const Context& context) {
  auto target = encode_target<VAEncPictureParameterBufferH264>(driver, context);
  if (!target) return target.error();
  const Surface& source = *target->source;
  // Macroblocks per row come from the context width rounded up: 1366 gives 1376 / 16 = 86, and
  // 1920 gives 120.
  uint32_t width_in_mbs = aligned(static_cast<uint32_t>(context.width), 16) / 16;

  // FFmpeg renders each packed slice header before its slice parameters:
  // the k-th slice header goes with the k-th slice parameters.
  std::vector<const VAEncSliceParameterBufferH264*> slices;
  // Slice parameters are collected in render order so the pairing loop below can take them one by
  // one.
  for (const Rendered& rendered : context.rendered) {
    if (rendered.type == VAEncSliceParameterBufferType &&
        rendered.data.size() >= sizeof(VAEncSliceParameterBufferH264)) {
      slices.push_back(
          reinterpret_cast<const VAEncSliceParameterBufferH264*>(rendered.data.data()));
    }
  }
  std::vector<uint8_t> stream;
  const VAEncPackedHeaderParameterBuffer* header = nullptr;
  // Each packed header parameter buffer arms header. The next packed data buffer consumes it, and
  // data without one before it is skipped.
  size_t next_slice = 0;
  for (const Rendered& rendered : context.rendered) {
    if (rendered.type == VAEncPackedHeaderParameterBufferType &&
        rendered.data.size() >= sizeof(VAEncPackedHeaderParameterBuffer)) {
      header = reinterpret_cast<const VAEncPackedHeaderParameterBuffer*>(rendered.data.data());
      continue;
    }
    if (rendered.type != VAEncPackedHeaderDataBufferType || !header) continue;
    // The bit length is rounded up to whole bytes and capped at the data size: 61 bits take 8
    // bytes.
    size_t bytes = std::min<size_t>((header->bit_length + 7) / 8, rendered.data.size());
    if (header->type == VAEncPackedHeaderSlice) {
      // Having more slice headers than slice parameters fails the whole picture.
      if (next_slice >= slices.size()) return VA_STATUS_ERROR_INVALID_PARAMETER;
      const VAEncSliceParameterBufferH264& slice = *slices[next_slice++];
      // In H.264, slice types 2 and 7 are I; every other type is encoded as P, where each
      // macroblock gets a skip run of 0.
      PcmSlice pcm{std::span(rendered.data.data(), bytes), header->bit_length,
                   slice.slice_type % 5 == 2, slice.macroblock_address, slice.num_macroblocks,
                   width_in_mbs};
      std::vector<uint8_t> nal = pcm_slice_nal(pcm, [&](uint32_t x, uint32_t y, uint8_t* out) {
        block_samples(source, x, y, 16, out);
      });
      // pcm_slice_nal returns nothing when the packed header is not an Annex-B NAL unit, and that
      // fails the picture.
      if (nal.empty()) return VA_STATUS_ERROR_INVALID_PARAMETER;
      stream.insert(stream.end(), nal.begin(), nal.end());
    } else {
      // Every other packed header is copied as FFmpeg wrote it, so the stream carries FFmpeg's own
      // non-slice headers in render order.
      stream.insert(stream.end(), rendered.data.begin(), rendered.data.begin() + bytes);
    }
    // Disarmed so each data buffer needs its own parameter buffer.
    header = nullptr;
  }
  // A picture with no packed data yields an empty stream, and the coded size is 0.
  return deliver(driver, *target->coded, stream);
}

// All of a picture's work happens here, synchronously. Video processing converts each pipeline
// buffer, an HEVC config encodes HEVC, and every other encode config takes the H.264 path.
VAStatus end_picture(VADriverContextP ctx, VAContextID id) {
  Driver& driver = driver_of(ctx);
  WorkTimer timer(driver);
  auto found = driver.contexts.find(id);
  if (found == driver.contexts.end()) return VA_STATUS_ERROR_INVALID_CONTEXT;
  Context& context = found->second;
  const Config& config = driver.configs[context.config];
  log_line(driver, "end context=" + std::to_string(id) +
                       " entrypoint=" + std::to_string(config.entrypoint));
  VAStatus status = VA_STATUS_SUCCESS;
  if (config.entrypoint == VAEntrypointVideoProc) {
    // Every pipeline buffer converts into the same target, and the status of the last one is
    // returned.
    for (const Rendered& rendered : context.rendered) {
      if (rendered.type == VAProcPipelineParameterBufferType) {
        status = convert_picture(driver, context, rendered);
      }
    }
  } else if (config.profile == hevc_profile) {
    status = encode_hevc_picture(driver, context);
  } else {
    status = encode_h264_picture(driver, context);
  }
  // Cleared even on failure, so the next picture starts with no leftover buffers.
  context.rendered.clear();
  return status;
}

// What libva insists a driver has, and the pipeline never calls.
template <typename... Arguments>
VAStatus unimplemented(Arguments...) {
  // The parameter pack deduces to whatever signature a vtable slot has, so this one template fills
  // every slot below.
  return VA_STATUS_ERROR_UNIMPLEMENTED;
}

VAStatus terminate(VADriverContextP ctx) {
  // From here on the Driver is torn down: log first, then surfaces, then the node, then the Driver
  // itself.
  Driver* driver = static_cast<Driver*>(ctx->pDriverData);
  if (driver->log) std::fclose(driver->log);
  driver->surfaces.clear();  // their dumb buffers go before the node
  if (driver->card >= 0) close(driver->card);
  delete driver;
  // Cleared so the context no longer points at the deleted Driver.
  ctx->pDriverData = nullptr;
  return VA_STATUS_SUCCESS;
}

// The primary node of libva's DRM device (dumb buffers are refused on a
// render node), or -1 on a display without one.
int primary_node(VADriverContextP ctx) {
  // drm_state is libva's state for DRM displays. A display without one, such as TestVaDisplay's,
  // gets -1, and RGB surfaces then stay in memory.
  const auto* drm = static_cast<const drm_state*>(ctx->drm_state);
  if (!drm || drm->fd < 0) return -1;
  char* name = drmGetPrimaryDeviceNameFromFd(drm->fd);
  if (!name) return -1;
  // A failed open also returns -1, with the same effect as having no node.
  int card = open(name, O_RDWR | O_CLOEXEC);
  std::free(name);
  return card;
}

}  // namespace
}  // namespace corvane::test

// Allocates the Driver, reads the options and the log path, finds the node, publishes everything
// through pDriverData, and then fills the vtable the caller supplied. Slots it does not assign
// keep the caller's values.
extern "C" __attribute__((visibility("default"))) VAStatus __vaDriverInit_1_17(
    VADriverContextP ctx) {
  using namespace corvane::test;
  auto* driver = new Driver;
  driver->options = options_from_environment();
  // The "a" mode appends, so several drivers or processes can share one log; "e" sets
  // close-on-exec.
  if (const char* path = std::getenv("CORVANE_TEST_VA_LOG")) driver->log = std::fopen(path, "ae");
  driver->card = primary_node(ctx);
  ctx->pDriverData = driver;
  ctx->version_major = VA_MAJOR_VERSION;
  ctx->version_minor = VA_MINOR_VERSION;
  // These maxima bound the arrays callers size for query_profiles (3), query_entrypoints (at most
  // 2) and query_image_formats.
  ctx->max_profiles = 3;
  ctx->max_entrypoints = 2;
  ctx->max_attributes = 16;
  ctx->max_image_formats = image_format_count;
  ctx->max_subpic_formats = 1;  // libva refuses a driver without one
  ctx->max_display_attributes = 0;
  ctx->str_vendor = "corvane test VA driver";

  VADriverVTable& vtable = *ctx->vtable;
  vtable.vaTerminate = terminate;
  vtable.vaQueryConfigProfiles = query_profiles;
  vtable.vaQueryConfigEntrypoints = query_entrypoints;
  vtable.vaGetConfigAttributes = get_config_attributes;
  vtable.vaCreateConfig = create_config;
  vtable.vaDestroyConfig = destroy_config;
  vtable.vaQueryConfigAttributes = query_config_attributes;
  vtable.vaCreateSurfaces = create_surfaces;
  vtable.vaCreateSurfaces2 = create_surfaces2;
  vtable.vaDestroySurfaces = destroy_surfaces;
  vtable.vaCreateContext = create_context;
  vtable.vaDestroyContext = destroy_context;
  vtable.vaCreateBuffer = create_buffer;
  vtable.vaBufferSetNumElements = buffer_set_elements;
  vtable.vaMapBuffer = map_buffer;
  vtable.vaUnmapBuffer = unmap_buffer;
  vtable.vaDestroyBuffer = destroy_buffer;
  vtable.vaBeginPicture = begin_picture;
  vtable.vaRenderPicture = render_picture;
  vtable.vaEndPicture = end_picture;
  vtable.vaSyncSurface = sync_surface;
  vtable.vaQuerySurfaceStatus = query_surface_status;
  vtable.vaQuerySurfaceAttributes = query_surface_attributes;
  vtable.vaQueryImageFormats = query_image_formats;
  vtable.vaDeriveImage = no_image;
  vtable.vaDestroyImage = no_image_destroy;
  vtable.vaExportSurfaceHandle = export_surface_handle;
  vtable.vaPutSurface = unimplemented;
  vtable.vaCreateImage = unimplemented;
  vtable.vaSetImagePalette = unimplemented;
  vtable.vaGetImage = unimplemented;
  vtable.vaPutImage = unimplemented;
  vtable.vaQuerySubpictureFormats = unimplemented;
  vtable.vaCreateSubpicture = unimplemented;
  vtable.vaDestroySubpicture = unimplemented;
  vtable.vaSetSubpictureImage = unimplemented;
  vtable.vaSetSubpictureChromakey = unimplemented;
  vtable.vaSetSubpictureGlobalAlpha = unimplemented;
  vtable.vaAssociateSubpicture = unimplemented;
  vtable.vaDeassociateSubpicture = unimplemented;
  vtable.vaQueryDisplayAttributes = unimplemented;
  vtable.vaGetDisplayAttributes = unimplemented;
  vtable.vaSetDisplayAttributes = unimplemented;
  return VA_STATUS_SUCCESS;
}
