/*
 * Translates a BackendOpen into the backend table's request, opens a session through the chosen
 * backend and wraps it with its frame size. On failure it maps the backend's result to a
 * CaptureFailure and keeps the encoder last tried.
 */
#include "video/kms/open_backend.hpp"

#include <algorithm>
#include <limits>

namespace corvane {
int32_t backend_number(uint32_t value) {
  // Clamps rather than casts, so 3000000000 becomes 2147483647 instead of wrapping negative, while
  // 2000 passes unchanged.
  return static_cast<int32_t>(std::min<uint32_t>(value, std::numeric_limits<int32_t>::max()));
}

std::expected<BackendSession, BackendOpenFailure> open_backend(const BackendTables& tables,
                                                                const BackendOpen& open) {
  BackendRequest request;
  request.device = open.device_path.c_str();
  request.connector_id = backend_number(open.connector_id);
  request.nvidia = open.nvidia;
  request.hevc = open.hevc;
  request.fps = backend_number(open.fps);
  request.kbps = backend_number(open.kbps);
  request.gop = backend_number(open.keyframe_interval);
  OpenedBackend opened = open_chosen_backend(tables, request);
  if (!opened.session) {
    return std::unexpected(
        BackendOpenFailure{capture_failure_for(opened.result), std::move(opened.encoder)});
  }
  int32_t width = 0;
  int32_t height = 0;
  opened.backend->get_size(opened.session, &width, &height);
  return BackendSession(opened.backend, opened.session, std::move(opened.encoder), width, height);
}

}  // namespace corvane
