#ifndef CORVANE_ENGINE_H
#define CORVANE_ENGINE_H
/*
 * The capture engine's plain-C interface: the records shared with the
 * capture library libscanwell.so.0 (their offsets are part of that
 * library's ABI), the library's entry points as function types, and the
 * display-list entry that display discovery calls. Only integers,
 * NUL-terminated strings and opaque pointers cross it.
 */
#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Zero-filled by the caller before use. */
typedef struct CaptureOpenConfig {
  const char* device; /* DRM device path; null lets the library choose */
  uint32_t crtc_id;   /* 0 lets the library choose */
  uint32_t padding;
  const char* helper_path; /* null: the library's built-in helper path */
  uint64_t reserved;
} CaptureOpenConfig;

/* One connector of a DRM device. */
typedef struct DisplayInfo {
  uint32_t crtc_id;
  uint32_t connector_id;
  char name[32]; /* NUL-terminated when well-formed */
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
  uint32_t reserved;
  uint32_t active; /* non-zero while the connector is lit */
} DisplayInfo;

/* One grabbed scan-out buffer; zero-filled by the caller before each grab. */
typedef struct FrameDesc {
  int32_t fd; /* DMA-BUF, owned by the library until the frame is released */
  uint32_t width;
  uint32_t height;
  uint32_t fourcc;
  uint64_t modifier; /* 0x00FFFFFFFFFFFFFF: none */
  uint32_t reserved0;
  uint32_t plane_count; /* 0 reads as 1, more than 4 as 4 */
  uint32_t offsets[4];
  uint32_t pitches[4];
  uint64_t reserved1;
  uint8_t release_handle[56]; /* opaque; handed back on release */
} FrameDesc;

/* The cursor plane's image; zero-filled by the caller before each query. */
typedef struct CursorInfo {
  int32_t x;
  int32_t y;
  uint64_t reserved0;
  uint32_t width;
  uint32_t height;
  const uint32_t* pixels; /* premultiplied ARGB8888, rows packed */
  uint32_t visible;
  uint32_t reserved1[3];
} CursorInfo;

static_assert(sizeof(CaptureOpenConfig) == 32, "CaptureOpenConfig layout");
static_assert(offsetof(CaptureOpenConfig, crtc_id) == 8, "CaptureOpenConfig layout");
static_assert(offsetof(CaptureOpenConfig, helper_path) == 16, "CaptureOpenConfig layout");

static_assert(sizeof(DisplayInfo) == 64, "DisplayInfo layout");
static_assert(offsetof(DisplayInfo, name) == 8, "DisplayInfo layout");
static_assert(offsetof(DisplayInfo, x) == 40, "DisplayInfo layout");
static_assert(offsetof(DisplayInfo, width) == 48, "DisplayInfo layout");
static_assert(offsetof(DisplayInfo, active) == 60, "DisplayInfo layout");

static_assert(sizeof(FrameDesc) == 128, "FrameDesc layout");
static_assert(offsetof(FrameDesc, modifier) == 16, "FrameDesc layout");
static_assert(offsetof(FrameDesc, plane_count) == 28, "FrameDesc layout");
static_assert(offsetof(FrameDesc, offsets) == 32, "FrameDesc layout");
static_assert(offsetof(FrameDesc, pitches) == 48, "FrameDesc layout");
static_assert(offsetof(FrameDesc, release_handle) == 72, "FrameDesc layout");

static_assert(sizeof(CursorInfo) == 48, "CursorInfo layout");
static_assert(offsetof(CursorInfo, width) == 16, "CursorInfo layout");
static_assert(offsetof(CursorInfo, pixels) == 24, "CursorInfo layout");
static_assert(offsetof(CursorInfo, visible) == 32, "CursorInfo layout");

/* The capture library's entry points. A context is the library's opaque
 * capture context. */
typedef int (*scanwell_version_fn)(void);
typedef void* (*scanwell_open_fn)(const CaptureOpenConfig* config);
typedef void (*scanwell_close_fn)(void* context);
typedef int (*scanwell_list_displays_fn)(void* context, DisplayInfo* entries, int capacity);
typedef int (*scanwell_displays_changed_fn)(void* context);
typedef int (*scanwell_grab_desc_fn)(void* context, FrameDesc* frame, void* release_handle);
typedef void (*scanwell_frame_release_fn)(void* context, void* release_handle);
typedef int (*scanwell_get_cursor_fn)(void* context, CursorInfo* cursor);
typedef void (*scanwell_cursor_release_fn)(void* context, CursorInfo* cursor);
typedef const char* (*scanwell_error_fn)(void* context);
typedef const char* (*scanwell_render_node_fn)(void* context);
typedef const char* (*scanwell_gpu_driver_fn)(void* context);

/* One capture-and-encode session of a backend; opaque to its caller. */
typedef struct CaptureSession CaptureSession;

/* Receives one encoded packet (Annex-B) during encode_frame. The bytes are
 * valid only during the call; keyframe is 1 for a key-frame packet; pts_us
 * is the capture time on the monotonic clock; user is encode_frame's. */
typedef void (*PacketSink)(const uint8_t* data, int32_t size, int32_t keyframe, int64_t pts_us,
                           void* user);

/* A capture backend: five operations, a constant table with static
 * lifetime. open writes result always (0 with a session; otherwise 1
 * library not available, 2 device or CRTC open failed, 3 helper refused,
 * 4 nothing scanned out, 5 scan-out format or modifier not importable,
 * 6 encoder not available, 7 anything else). encode_frame returns 0
 * (submitted; zero or more packets delivered), 1 (nothing this time),
 * 2 (scan-out changed: reopen), 3 (rate change refused: reopen), -1 (grab
 * failed) or another negative value for the failing step. set_rate returns
 * 0 when applied in place, -1 when nothing changed. close ignores null. */
typedef struct CaptureBackend {
  CaptureSession* (*open)(const char* device, int32_t connector_id, const char* encoder,
                          int32_t fps, int32_t kbps, int32_t gop, int32_t* result);
  int32_t (*get_size)(CaptureSession* session, int32_t* width, int32_t* height);
  int32_t (*set_rate)(CaptureSession* session, int32_t fps, int32_t kbps);
  int32_t (*encode_frame)(CaptureSession* session, PacketSink sink, void* user,
                          int32_t force_keyframe);
  void (*close)(CaptureSession* session);
} CaptureBackend;

/* Encodes on the GPU through VA-API (h264_vaapi or hevc_vaapi); the
 * scan-out never passes through system memory. Present when the build has
 * libva. */
extern const CaptureBackend vaapi_backend;

/* Encodes on the CPU (libx264, or libx265 for an HEVC encoder name); the
 * fall-back when a GPU backend cannot serve the scan-out. */
extern const CaptureBackend software_backend;

/* Lists the connectors of one DRM device into entries (at most capacity
 * are written) through a capture context of its own. Returns the library's
 * count, or -1 when the capture library is not available or cannot open
 * the device. */
int capture_list_displays(const char* device, DisplayInfo* entries, int capacity);

#ifdef __cplusplus
}
#endif

#endif
