/*
 * Fetches the capture library's cursor record into a HeldCursor, which releases it on destruction,
 * and summarises a cursor image as a signature whose equality shows whether the cursor changed.
 */
#include "engine/software/cursor_image.hpp"

#include "engine/software/content_hash.hpp"

namespace corvane {

HeldCursor::~HeldCursor() {
  if (queried_) source_->library()->scanwell_cursor_release(source_->context(), &info_);
}

int query_cursor(HeldCursor& cursor) {
  const CaptureLibrary& library = *cursor.source_->library();
  // Set before the call, so the record is released even when the query fails.
  cursor.queried_ = true;
  int result = library.scanwell_get_cursor(cursor.source_->context(), &cursor.info_);
  const CursorInfo& info = cursor.info_;
  cursor.drawable_ = result >= 0 && info.visible != 0 && info.pixels != nullptr &&
                     info.width != 0 && info.height != 0;
  if (cursor.drawable_) {
    cursor.image_ = CursorImage{info.x, info.y, info.width, info.height, info.pixels};
  }
  return result;
}

CursorSignature signature_of(const CursorImage* image) {
  // A missing image gives the all-default signature, so two hidden cursors compare equal.
  if (!image) return CursorSignature{};
  size_t bytes = size_t{image->width} * image->height * sizeof(uint32_t);
  CursorSignature signature{true, image->x, image->y, image->width, image->height};
  signature.pixels_hash = content_hash(reinterpret_cast<const uint8_t*>(image->pixels), bytes);
  return signature;
}

}  // namespace corvane
