/*
 * Picks and opens the capture backend for one device. choice_for turns the NVIDIA flag and the
 * forced value into a family and whether it was forced; table_of and encoder_name give that
 * family's table and encoder name, and open_with calls the table's open. When an automatically
 * chosen hardware backend is not built, or fails with result 5, 6 or 7, open_chosen_backend tries
 * the software table under the same encoder name. A forced choice is never replaced, and the
 * returned record names the encoder that serves or was tried last.
 */
#include "engine/backend_choice.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/engine_log.hpp"
#include "engine/nvenc/nvenc_backend.h"
#include "engine/software/software_encoder.hpp"

namespace corvane {
namespace {

enum class Family { vaapi, nvenc, software };

struct Choice {
  Family family;
  bool forced;
};

// Matching is exact: nvidia with forced null gives {nvenc, false}; "vaapi" gives {vaapi, true}
// whatever the driver; "VAAPI" is logged and falls back to the automatic choice.
Choice choice_for(bool nvidia, const char* forced) {
  Choice automatic{nvidia ? Family::nvenc : Family::vaapi, false};
  std::string_view value = forced ? forced : "";
  if (value.empty()) return automatic;
  if (value == "software") return {Family::software, true};
  if (value == "vaapi") return {Family::vaapi, true};
  if (value == "nvenc") return {Family::nvenc, true};
  engine_log(engine_normal, EngineTag::kms,
             "CORVANE_ENCODER=" + std::string(value) +
                 " is not software, vaapi or nvenc; choosing the encoder automatically");
  return automatic;
}

// Null when this build lacks the family's table; the nullptr after the switch only covers a value
// outside the three enumerators.
const CaptureBackend* table_of(const BackendTables& tables, Family family) {
  switch (family) {
    case Family::vaapi:
      return tables.vaapi;
    case Family::nvenc:
      return tables.nvenc;
    case Family::software:
      return tables.software;
  }
  return nullptr;
}

const char* family_name(Family family) {
  switch (family) {
    case Family::vaapi:
      return "vaapi";
    case Family::nvenc:
      return "nvenc";
    case Family::software:
      return "software";
  }
  return "?";
}

// The hardware names the session layer uses; the software backend takes
// the same names and maps them to its own encoder of that codec.
std::string encoder_name(Family family, bool hevc) {
  if (family == Family::software) {
    return software_encoder_name(hevc ? SoftwareCodec::hevc : SoftwareCodec::h264);
  }
  // For example, hevc on nvenc gives "hevc_nvenc" and h264 on vaapi gives "h264_vaapi".
  return std::string(hevc ? "hevc_" : "h264_") + family_name(family);
}

// Only 5 and 6 get their own wording; 7 and any other value read as a failed build.
const char* result_text(int32_t result) {
  switch (result) {
    case 5:
      return "scan-out format not importable";
    case 6:
      return "hardware encoder would not open";
    default:
      return "pipeline failed to build";
  }
}

OpenedBackend open_with(const CaptureBackend* table, const BackendRequest& request,
                        const std::string& encoder) {
  OpenedBackend opened;
  opened.backend = table;
  opened.encoder = encoder;
  opened.session = table->open(request.device, request.connector_id, encoder.c_str(), request.fps,
                               request.kbps, request.gop, &opened.result);
  // A failed open that left result at 0 is reported as 7, so a caller never sees success without a
  // session.
  if (!opened.session && opened.result == 0) opened.result = 7;
  return opened;
}

// Results 1 to 4 are reported as they stand, with no software attempt.
bool software_may_serve(int32_t result) { return result == 5 || result == 6 || result == 7; }

}  // namespace

BackendTables built_backends() {
  return BackendTables{&vaapi_backend, &nvenc_backend, &software_backend};
}

OpenedBackend open_chosen_backend(const BackendTables& tables, const BackendRequest& request,
                                  const char* forced) {
  Choice choice = choice_for(request.nvidia, forced);
  const CaptureBackend* table = table_of(tables, choice.family);
  std::string encoder = encoder_name(choice.family, request.hevc);
  // Used only in log text, so an empty path still reads sensibly.
  std::string device = request.device && *request.device ? request.device : "default device";

  // Starts at result 6 with the wanted encoder, so a family whose table is not built counts as
  // "encoder not available" and still lets software serve.
  OpenedBackend hardware{nullptr, nullptr, 6, encoder};
  std::string failure;
  if (table) {
    hardware = open_with(table, request, encoder);
    if (hardware.session) return hardware;
    failure = std::string(family_name(choice.family)) + " open failed with result " +
              std::to_string(hardware.result) + " (" + result_text(hardware.result) + ")";
  } else {
    failure = std::string(family_name(choice.family)) + " backend is not built";
  }
  // Returns without a software attempt when the choice was forced, was already software, software
  // is not built, or the result rules it out. Only the not-built case is logged here; a failed
  // open's text goes unlogged on this path.
  if (choice.forced || choice.family == Family::software || !tables.software ||
      !software_may_serve(hardware.result)) {
    if (!table) engine_log(engine_normal, EngineTag::kms, device + ": " + failure);
    return OpenedBackend{nullptr, nullptr, hardware.result, hardware.encoder};
  }

  std::string software_encoder =
      software_encoder_name(request.hevc ? SoftwareCodec::hevc : SoftwareCodec::h264);
  engine_log(engine_normal, EngineTag::kms,
             device + ": " + failure + "; encoding with " + software_encoder + " instead");
  // Passes the hardware encoder name, which the software backend maps to its own encoder of that
  // codec; on success the reported encoder becomes the software one.
  OpenedBackend software = open_with(tables.software, request, encoder);
  if (software.session) {
    software.encoder = software_encoder;
    return software;
  }
  // Without a hardware table its 6 only stands in for a backend that never
  // ran: what the software backend met (no capture library, no helper,
  // nothing scanned out) is the reason, and the session layer acts on it.
  int32_t result = table ? hardware.result : software.result;
  return OpenedBackend{nullptr, nullptr, result, software_encoder};
}

// Reads the environment on every call, so a changed CORVANE_ENCODER applies to the next open.
OpenedBackend open_chosen_backend(const BackendTables& tables, const BackendRequest& request) {
  return open_chosen_backend(tables, request, std::getenv("CORVANE_ENCODER"));
}

}  // namespace corvane
