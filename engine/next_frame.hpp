#pragma once
// Taking the next scan-out frame for a running pipeline, shared by every
// backend: the display-set poll, the grab, and the checks that the frame
// still matches what the pipeline was built for.
#include <cstdint>
#include <optional>

#include "engine/capture_source.hpp"

namespace corvane {

// A grabbed frame, released back to the library when dropped.
class HeldFrame {
 public:
  explicit HeldFrame(const CaptureSource& source) : source_(&source) {}
  HeldFrame(const HeldFrame&) = delete;
  HeldFrame& operator=(const HeldFrame&) = delete;
  ~HeldFrame() { release(); }

  // Zero-filled, ready to be grabbed into; a held frame is released first.
  FrameDesc& fresh();
  // Marks the frame grabbed into fresh() as held.
  void hold() { held_ = true; }
  bool held() const { return held_; }
  const FrameDesc& desc() const { return desc_; }
  void release();

 private:
  const CaptureSource* source_;
  FrameDesc desc_{};
  bool held_ = false;
};

// What the pipeline was built for, and the buffer it reads now.
struct ScanoutState {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fourcc = 0;
  uint64_t modifier = 0;     // of the latest frame
  uint64_t buffer_size = 0;  // of the DMA-BUF, measured when the modifier changes
};

// The size of the buffer behind fd (seeking to its end), or nothing.
std::optional<uint64_t> dma_buf_size(int fd);

// Results: 0 with the frame held; 2 the display set, the size or the
// format changed (nothing held); -1 the grab failed (logged).
int capture_next_frame(const CaptureSource& source, ScanoutState& scanout, HeldFrame& frame);

}  // namespace corvane
