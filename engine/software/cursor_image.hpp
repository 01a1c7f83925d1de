#pragma once
// The cursor to draw into a frame, and where it comes from. The image is
// borrowed: it stays valid while the HeldCursor it came from lives.
#include <cstdint>

#include "engine/capture_source.hpp"

namespace corvane {

struct CursorImage {
  int32_t x = 0;  // left edge on the captured CRTC; may lie off the picture
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint32_t* pixels = nullptr;  // premultiplied ARGB8888, rows packed
};

// The library's cursor record, released back to it when dropped.
class HeldCursor {
 public:
  explicit HeldCursor(const CaptureSource& source) : source_(&source) {}
  HeldCursor(const HeldCursor&) = delete;
  HeldCursor& operator=(const HeldCursor&) = delete;
  ~HeldCursor();

  // The image when the cursor is drawable (visible, with pixels and a
  // size), else null.
  const CursorImage* image() const { return drawable_ ? &image_ : nullptr; }

 private:
  friend int query_cursor(HeldCursor& cursor);
  const CaptureSource* source_;
  CursorInfo info_{};
  bool queried_ = false;
  bool drawable_ = false;
  CursorImage image_;
};

// Asks the capture library for the cursor plane's image. Returns the
// library's result: 0 or more success, negative failure (the record is
// released either way when cursor is dropped).
int query_cursor(HeldCursor& cursor);

// A blendable summary of an image, to notice when the cursor changed.
struct CursorSignature {
  bool drawable = false;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t pixels_hash = 0;
  bool operator==(const CursorSignature&) const = default;
};

CursorSignature signature_of(const CursorImage* image);

}  // namespace corvane
