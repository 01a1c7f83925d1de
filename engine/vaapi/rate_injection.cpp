/*
 * Sends rate-control parameters with each encoded picture by swapping the driver's vaEndPicture
 * entry for a hook that first renders three misc parameter buffers. EndPictureInterposer installs
 * the hook and stores the old entry in a thread-local record, then restores it when destroyed. The
 * hook reads that record, so only calls on the installing thread inject. If a buffer cannot be
 * made or the driver refuses one, the hook sets refused and still ends the picture.
 */
#include "engine/vaapi/rate_injection.hpp"

#include <va/va_backend.h>

#include <array>
#include <span>
#include <string>

#include "engine/engine_log.hpp"

namespace corvane {
namespace {

using EndPicture = VAStatus (*)(VADriverContextP, VAContextID);

// The pipeline whose encoder this thread is inside, and the entry it
// replaced.
struct CurrentInjection {
  // Null outside an interposer's lifetime; the hook then only forwards to saved.
  RateInjection* injection = nullptr;
  EndPicture saved = nullptr;
  VADriverVTable* vtable = nullptr;
};
// One record per thread, so the hook finds the injection set by the thread that installed it.
thread_local CurrentInjection current;

// Reaches the driver's table through libva's backend structures; returns null when the display or
// its driver context is missing.
VADriverVTable* vtable_of(VADisplay display) {
  auto* display_context = static_cast<VADisplayContextP>(display);
  if (!display_context || !display_context->pDriverContext) return nullptr;
  return display_context->pDriverContext->vtable;
}

void log_vaapi(const std::string& what, VAStatus status) {
  engine_log(engine_normal, EngineTag::kms_vaapi, what + vaErrorStr(status));
}

// Destroys every buffer that was created when it goes out of scope, whatever the outcome; slots
// still at VA_INVALID_ID are skipped.
struct MadeBuffers {
  VADisplay display;
  std::array<VABufferID, 3> ids{VA_INVALID_ID, VA_INVALID_ID, VA_INVALID_ID};
  ~MadeBuffers() {
    for (VABufferID id : ids) {
      if (id != VA_INVALID_ID) vaDestroyBuffer(display, id);
    }
  }
};

// Creates the three buffers and renders them into the open picture.
bool render_parameters(RateInjection& injection, VAContextID context, MadeBuffers& buffers) {
  // The three records go in the order rate control, HRD, frame rate, and all three are submitted
  // in a single vaRenderPicture.
  const std::array<std::span<uint8_t>, 3> records{injection.parameters.rate_control,
                                                  injection.parameters.hrd,
                                                  injection.parameters.frame_rate};
  for (size_t i = 0; i < records.size(); ++i) {
    VABufferID id = VA_INVALID_ID;
    VAStatus status =
        vaCreateBuffer(injection.display, context, VAEncMiscParameterBufferType,
                       static_cast<unsigned>(records[i].size()), 1, records[i].data(), &id);
    if (status != VA_STATUS_SUCCESS) {
      log_vaapi("rate parameter buffer: ", status);
      return false;
    }
    buffers.ids[i] = id;
  }
  VAStatus status = vaRenderPicture(injection.display, context, buffers.ids.data(),
                                    static_cast<int>(buffers.ids.size()));
  if (status != VA_STATUS_SUCCESS) {
    log_vaapi("rate parameters refused: ", status);
    return false;
  }
  return true;
}

VAStatus injecting_end_picture(VADriverContextP driver, VAContextID context) {
  // A copy, so the call below uses the entry saved at install time.
  CurrentInjection now = current;
  if (!now.injection) return now.saved(driver, context);
  RateInjection& injection = *now.injection;
  MadeBuffers buffers{injection.display};
  // When rendering fails, the picture is still ended with the saved entry; it just goes without
  // the new rates.
  if (!render_parameters(injection, context, buffers)) {
    injection.refused = true;
    return now.saved(driver, context);
  }
  VAStatus status = now.saved(driver, context);
  if (status != VA_STATUS_SUCCESS) {
    log_vaapi("picture with rate parameters refused: ", status);
    injection.refused = true;
  }
  return status;
}

}  // namespace

bool end_picture_interposable(VADisplay display) {
  VADriverVTable* vtable = vtable_of(display);
  return vtable && vtable->vaEndPicture;
}

EndPictureInterposer::EndPictureInterposer(RateInjection& injection) {
  VADriverVTable* vtable = vtable_of(injection.display);
  // Does nothing when the table or entry is missing or is already the hook, so a nested interposer
  // never saves the hook as the original entry.
  if (!vtable || !vtable->vaEndPicture || vtable->vaEndPicture == injecting_end_picture) return;
  current = CurrentInjection{&injection, vtable->vaEndPicture, vtable};
  vtable->vaEndPicture = injecting_end_picture;
}

EndPictureInterposer::~EndPictureInterposer() {
  // Puts back the saved entry and clears the record, so later calls on this thread only forward.
  if (current.vtable) current.vtable->vaEndPicture = current.saved;
  current = CurrentInjection{};
}

}  // namespace corvane
