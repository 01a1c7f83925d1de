#include "video/kms/open_backend.hpp"

#include <algorithm>
#include <limits>

namespace corvane {
namespace {

// The table takes signed numbers; a rate beyond them asks for the most.
int32_t as_i32(uint32_t value) {
  return static_cast<int32_t>(std::min<uint32_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::expected<BackendSession, BackendOpenFailure> open_backend(const BackendTables& tables,
                                                                const BackendOpen& open) {
  BackendRequest request;
  request.device = open.device_path.c_str();
  request.connector_id = as_i32(open.connector_id);
  request.nvidia = open.nvidia;
  request.hevc = open.hevc;
  request.fps = as_i32(open.fps);
  request.kbps = as_i32(open.kbps);
  request.gop = as_i32(open.keyframe_interval);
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
