// The library's C entry points: each checks its arguments, calls into the
// context and turns failures into a negative errno and the error text.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "context.hpp"
#include "display_list.hpp"
#include "frame_handle.hpp"
#include "frame_grab.hpp"
#include "scanwell.h"

namespace {

using scanwell::Failure;

// Why the last scanwell_open on this thread failed.
thread_local std::string last_open_error;

// Keeps the text on the context for scanwell_error and returns the negative errno.
int report(ScanwellContext* context, const Failure& failure) {
  context->error = failure.message;
  return failure.code;
}

// desc->fd copies only the number, and scanwell_grab_desc moves the descriptor itself into
// FrameHandle afterwards. Offsets and pitches past plane_count stay zero from FramePlanes'
// defaults.
void fill_frame(const scanwell::GrabbedFrame& frame, FrameDesc* desc) {
  const scanwell::FrameReply& reply = frame.received.reply;
  desc->fd = frame.received.descriptor.get();
  desc->width = reply.width;
  desc->height = reply.height;
  desc->fourcc = reply.fourcc;
  desc->modifier = frame.planes.modifier;
  desc->sequence = reply.sequence;
  desc->plane_count = frame.planes.count;
  std::copy(frame.planes.offsets.begin(), frame.planes.offsets.end(), desc->offsets);
  std::copy(frame.planes.pitches.begin(), frame.planes.pitches.end(), desc->pitches);
  desc->timestamp_ms = reply.timestamp;
}

// The pixel array passes to the caller and is freed by scanwell_cursor_release with delete[]. A
// cursor the helper marked invalid, or a valid one of zero size, has no pixels and reads as not
// visible.
void fill_cursor(scanwell::ReceivedCursor& received, CursorInfo* cursor) {
  const scanwell::CursorReply& reply = received.reply;
  cursor->x = reply.x;
  cursor->y = reply.y;
  cursor->hot_x = reply.hot_x;
  cursor->hot_y = reply.hot_y;
  cursor->width = reply.width;
  cursor->height = reply.height;
  cursor->pixels = received.pixels.release();
  cursor->visible = reply.valid != 0 && cursor->pixels != nullptr ? 1 : 0;
}

}  // namespace

extern "C" {

// Packs one byte each below the major: version 1.2.3 gives (1<<16)|(2<<8)|3 = 66051.
int scanwell_version(void) {
  return (SCANWELL_VERSION_MAJOR << 16) | (SCANWELL_VERSION_MINOR << 8) | SCANWELL_VERSION_PATCH;
}

// On failure the text goes to a thread-local that scanwell_error(nullptr) reads on the same
// thread.
ScanwellContext* scanwell_open(const CaptureOpenConfig* config) {
  if (config == nullptr) {
    last_open_error = "no configuration given";
    return nullptr;
  }
  auto context = scanwell::open_context(*config);
  if (!context) {
    last_open_error = context.error().message;
    return nullptr;
  }
  return context->release();
}

// Destroying the context destroys its HelperLink, which ends the helper.
void scanwell_close(ScanwellContext* context) { delete context; }

int scanwell_list_displays(ScanwellContext* context, DisplayInfo* entries, int capacity) {
  // Null entries are accepted only with a capacity of zero or less, where nothing is copied.
  if (context == nullptr || (entries == nullptr && capacity > 0)) return -EINVAL;
  auto displays = scanwell::list_connectors(context->device->get());
  if (!displays) return report(context, {-ENODEV, context->device_path + " has no display controllers"});
  // A negative capacity counts as zero and extra displays are cut off: 3 displays with capacity 2
  // copy and return 2, with no sign that one was left out.
  std::size_t count = std::min(displays->size(), static_cast<std::size_t>(std::max(capacity, 0)));
  std::memcpy(entries, displays->data(), count * sizeof(DisplayInfo));
  return static_cast<int>(count);
}

int scanwell_displays_changed(ScanwellContext* context) {
  if (context == nullptr) return 0;
  // A null context reads as no change.
  return context->watch->changed() ? 1 : 0;
}

int scanwell_grab_desc(ScanwellContext* context, FrameDesc* frame, void* release_handle) {
  if (context == nullptr || frame == nullptr) return -EINVAL;
  // Without an explicit handle, the frame must carry one that the caller set beforehand.
  if (release_handle == nullptr) release_handle = frame->release_handle;
  auto grabbed = scanwell::grab_frame(*context);
  if (!grabbed) return report(context, grabbed.error());
  fill_frame(*grabbed, frame);
  scanwell::FrameHandle::store(release_handle, std::move(grabbed->received.descriptor));
  return 0;
}

// The context is unused here, and a null handle does nothing.
void scanwell_frame_release(ScanwellContext*, void* release_handle) {
  if (release_handle != nullptr) scanwell::FrameHandle::take(release_handle);
}

int scanwell_get_cursor(ScanwellContext* context, CursorInfo* cursor) {
  if (context == nullptr || cursor == nullptr) return -EINVAL;
  auto received = context->helper->request_cursor(context->crtc_id);
  if (!received) return report(context, received.error());
  fill_cursor(*received, cursor);
  return 0;
}

void scanwell_cursor_release(ScanwellContext*, CursorInfo* cursor) {
  if (cursor == nullptr) return;
  // Clearing the fields makes a repeated release delete a null pointer, which does nothing.
  delete[] cursor->pixels;
  cursor->pixels = nullptr;
  cursor->visible = 0;
}

const char* scanwell_error(ScanwellContext* context) {
  // A null context selects the thread's last open failure, and empty text is returned as null.
  const std::string& error = context != nullptr ? context->error : last_open_error;
  return error.empty() ? nullptr : error.c_str();
}

const char* scanwell_render_node(ScanwellContext* context) {
  return context != nullptr && context->render_node ? context->render_node->c_str() : nullptr;
}

const char* scanwell_gpu_driver(ScanwellContext* context) {
  return context != nullptr && context->gpu_driver ? context->gpu_driver->c_str() : nullptr;
}

}  // extern "C"
