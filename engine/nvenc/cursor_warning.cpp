/*
 * Tracks whether the cursor warning has been logged during the current run of frames that had
 * trouble with the cursor, so each run logs only its first line. to_draw is called once per frame:
 * a failed query or an oversized drawable cursor goes through trouble(), which logs when not yet
 * given and returns an empty cursor, while a clean frame clears the flag and passes the cursor
 * through.
 */
#include "engine/nvenc/cursor_warning.hpp"

#include <string>

#include "engine/drawable_cursor.hpp"
#include "engine/engine_log.hpp"

namespace corvane {

CursorInfo CursorWarning::trouble(const char* message) {
  if (!given_) engine_log(engine_normal, EngineTag::kms_nvenc, message);
  given_ = true;
  // A value-initialised CursorInfo, so the frame is drawn without a cursor.
  return CursorInfo{};
}

CursorInfo CursorWarning::to_draw(int queried, const CursorInfo& cursor) {
  if (queried < 0) {
    // For example a query result of -5 gives "cursor query failed: -5". The temporary string lives
    // until the full expression ends, so the pointer stays valid through the log call.
    return trouble(("cursor query failed: " + std::to_string(queried)).c_str());
  }
  // Size is checked only for a cursor that would be drawn, so a hidden oversized cursor causes no
  // warning.
  if (cursor_drawable(cursor) && cursor_oversized(cursor)) {
    return trouble("cursor larger than 1024x1024 not drawn");
  }
  given_ = false;
  return cursor;
}

}  // namespace corvane
