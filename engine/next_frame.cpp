/*
 * Takes one scan-out frame from the capture library and checks it against the ScanoutState the
 * pipeline was built for. HeldFrame owns the grabbed frame: fresh() zero-fills its descriptor for
 * the grab, hold() marks it grabbed, and release() or the destructor hands it back to the library
 * only once. capture_next_frame first polls for display changes, then grabs, then compares size
 * and format. A changed modifier alone updates the state in place, with a re-measured buffer size,
 * instead of failing.
 */
#include "engine/next_frame.hpp"

#include <unistd.h>

#include <string>

#include "engine/engine_log.hpp"

namespace corvane {

// A frame still held from an earlier grab is handed back before its descriptor is overwritten, so
// its release handle is never lost.
FrameDesc& HeldFrame::fresh() {
  release();
  desc_ = FrameDesc{};
  return desc_;
}

void HeldFrame::release() {
  if (!held_) return;
  // Cleared before the library call, so a second release() or the destructor after an explicit
  // release does nothing.
  held_ = false;
  source_->library()->scanwell_frame_release(source_->context(), desc_.release_handle);
}

std::optional<uint64_t> dma_buf_size(int fd) {
  // Seeking to the end of a DMA-BUF yields its size as the new offset; a negative result means the
  // fd does not support the query.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return static_cast<uint64_t>(end);
}

int capture_next_frame(const CaptureSource& source, ScanoutState& scanout, HeldFrame& frame) {
  const CaptureLibrary& library = *source.library();
  // The display set is polled before grabbing, so a change returns 2 with nothing grabbed and
  // nothing to release.
  if (library.scanwell_displays_changed(source.context()) != 0) return 2;

  FrameDesc& desc = frame.fresh();
  // The descriptor is freshly zeroed here, so the release handle passed in is zero. On failure
  // hold() is never reached, and the frame is not released later.
  if (library.scanwell_grab_desc(source.context(), &desc, desc.release_handle) < 0) {
    log_library_error(library, source.context(), "scanwell grab failed");
    return -1;
  }
  frame.hold();

  // Size or fourcc differing from what the pipeline was built for cannot be handled in place, so
  // the frame is handed back and the caller gets 2 to rebuild.
  if (desc.width != scanout.width || desc.height != scanout.height ||
      desc.fourcc != scanout.fourcc) {
    frame.release();
    engine_log(
        engine_detail, EngineTag::kms,
        "scanout changed to " + std::to_string(desc.width) + "x" + std::to_string(desc.height));
    return 2;
  }

  // A new modifier with the same size and format is accepted: the buffer is re-measured and the
  // state updated, and the frame stays held. Whether it can be drawn is left to the importer.
  if (desc.modifier != scanout.modifier) {
    std::optional<uint64_t> size = dma_buf_size(desc.fd);
    if (!size) {
      frame.release();
      engine_log(engine_normal, EngineTag::kms, "dma-buf size query failed");
      return 2;
    }
    scanout.buffer_size = *size;
    scanout.modifier = desc.modifier;
  }
  return 0;
}

}  // namespace corvane
